#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (in build/fuzz) and runs each for the given
# number of seconds (default 60), starting from its seed corpus in fuzz/corpus/<name>/, which
# also holds the inputs of past findings, so that every run replays them first. New corpus
# entries go to build/fuzz/corpus/<name>/, findings to build/fuzz/findings/. The target
# state_machine runs the random call sequences of tests/python/test_state_machine.py against the
# module installed in .venv for the same time, fresh sequences each run. Exits non-zero on any
# finding. Usage: bash scripts/fuzz.sh [seconds] [target...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(project_loader procedure arrow_columns table_identifier
                                      state_machine)
machine=0
fuzzers=()
for target in "${targets[@]}"; do
    if [ "$target" = state_machine ]; then machine=1; else fuzzers+=("$target"); fi
done
targets=("${fuzzers[@]}")

# .venv holds the pinned cmake and ninja, and pyarrow whose Arrow libraries are linked.
[ -x .venv/bin/python ] && command -v clang++-16 >/dev/null || bash scripts/setup.sh

build="$root/build/fuzz"
if [ ${#targets[@]} -gt 0 ]; then
    "$root/.venv/bin/cmake" -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DVELTOPY_BUILD_FUZZERS=ON \
        -DCMAKE_MAKE_PROGRAM="$root/.venv/bin/ninja" \
        -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
    "$root/.venv/bin/cmake" --build "$build" -j2 --target "${targets[@]/%/_fuzzer}"
fi

# Arrow's buffers come from malloc, where AddressSanitizer watches them.
export ARROW_DEFAULT_MEMORY_POOL=system
# AddressSanitizer records where every block was allocated and freed, and keeps each distinct
# stack for good. Its fast unwinder follows frame pointers, which pyarrow's Arrow libraries are
# built without: past their frames it reads stale stack words as return addresses, so nearly
# every allocation they make is a new stack and the store grows without bound (1.2 GB after
# 1.3 million inputs). Two frames (the allocator and its caller, both exact) keep it bounded; a
# finding's own stack is unwound in full all the same. For whole allocation stacks, reproduce
# with fast_unwind_on_malloc=0 (docs/reliability.md).
stacks="malloc_context_size=2"
mkdir -p "$build/findings"
failed=0
for target in "${targets[@]}"; do
    corpus="$build/corpus/$target"
    mkdir -p "$corpus"
    options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1
             -artifact_prefix="$build/findings/$target-")
    [ -f "fuzz/$target.dict" ] && options+=(-dict="fuzz/$target.dict")
    case "$target" in
        project_loader) options+=(-max_len=8192) ;;
        *) options+=(-max_len=2048) ;;
    esac
    # The table target embeds the interpreter, which keeps its objects at exit as it always
    # does; LeakSanitizer would report them, so leaks are not checked there (as in the Python
    # suite of scripts/sanitize.sh).
    leaks=1
    [ "$target" = table_identifier ] && leaks=0
    echo "== fuzzing $target for $seconds s"
    log="$build/$target.log"
    if ! ASAN_OPTIONS="detect_leaks=$leaks:$stacks" nice -n 10 "$build/fuzz/${target}_fuzzer" \
        "${options[@]}" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
        failed=1
        tail -n 60 "$log"
    fi
    grep -E "^#[0-9]+.*DONE|stat::number_of_executed_units|stat::average_exec_per_sec" "$log" || true
done
if [ "$machine" -eq 1 ]; then
    echo "== state machine for $seconds s"
    # From the tests folder, so that the installed module and layer are imported.
    if ! (cd tests/python && VELTO_MACHINE_SECONDS="$seconds" nice -n 10 \
          "$root/.venv/bin/python" -m pytest -q -p no:cacheprovider test_state_machine.py); then
        failed=1
    fi
fi
if [ "$failed" -ne 0 ]; then
    echo "== FAILED: findings in $build/findings" >&2
    exit 1
fi
echo "== no findings"
