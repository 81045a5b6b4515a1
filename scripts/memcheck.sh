#!/usr/bin/env bash
# Runs the Python suite under valgrind's memcheck against the module installed in .venv, with
# Python's own allocator bypassed so that every object is a malloc block valgrind checks.
# scripts/valgrind-python.supp silences only what the interpreter and pyarrow do themselves.
# Exits non-zero on any memory error or definite leak; the full log is build/memcheck.log.
# Arguments go to pytest (e.g. -k values). Slow (tens of minutes): a developer tool, not CI.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
start=$(date +%s)
[ -x .venv/bin/python ] && command -v valgrind >/dev/null || bash scripts/setup.sh

log="$root/build/memcheck.log"
mkdir -p build
# Arrow's buffers come from malloc too, where valgrind watches them.
export ARROW_DEFAULT_MEMORY_POOL=system
# The C library's AVX2 string functions read whole vectors past the end of a string, within
# the page, which valgrind reports as invalid reads in every caller (wmemcmp comparing the
# runtime's wide names): the plainer versions are used instead.
export GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-AVX512F,-AVX512BW,-EVEX
status=0
# -v lists at the end of the log which suppressions matched, and how often.
(
    cd tests/python
    PYTHONMALLOC=malloc valgrind --tool=memcheck --error-exitcode=99 \
        --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
        --suppressions="$root/scripts/valgrind-python.supp" --num-callers=40 -v \
        --log-file="$log" \
        "$root/.venv/bin/python" -m pytest -q -p no:cacheprovider "${@:-.}"
) || status=$?

# The summaries (-v repeats the error summary), then which suppressions matched and how often.
grep -E "^==[0-9]+== +(ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|suppressed):" \
    "$log" | awk '!seen[$0]++'
grep "used_suppression" "$log" || true
echo "== memcheck took $(( $(date +%s) - start )) s; log: $log"
if [ "$status" -ne 0 ]; then
    echo "== FAILED (status $status): memory errors, definite leaks or test failures" >&2
    exit 1
fi
echo "== no memory errors and no definite leaks"
