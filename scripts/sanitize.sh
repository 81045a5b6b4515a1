#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (Debug, in
# build/sanitize), runs the C++ suites, then the Python suite against the sanitized module and
# runtime installed into a venv of their own (build/sanitize/venv), so .venv keeps its normal
# build. Exits non-zero on any test failure or sanitizer report, including reports from
# child processes the tests start. Arguments go to pytest (e.g. -k values). Slow: a developer
# tool, not part of scripts/test.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
start=$(date +%s)

# Debian packages and .venv (whose pinned cmake and ninja drive the build).
bash scripts/setup.sh

build="$root/build/sanitize"
venv="$build/venv"
reports="$build/reports"

if [ ! -x "$venv/bin/python" ]; then
    "$root/.venv/bin/python" -m venv "$venv"
fi
# The build's pybind11 and pyarrow and the test packages, at the versions of constraints.txt.
mapfile -t requirements < <("$venv/bin/python" scripts/requirements.py \
    build test dataframes demo dask progress | grep -v -E '^(scikit-build-core|cmake|ninja)')
"$venv/bin/python" -m pip install -q --disable-pip-version-check -c constraints.txt "${requirements[@]}"

# _GLIBCXX_ASSERTIONS adds bounds checks to the standard containers without changing the ABI.
# Line tables only (-g1) are all that the sanitizers' stack traces use (file and line of each
# frame), and make the unoptimised build markedly faster and smaller than full debug data.
"$root/.venv/bin/cmake" -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DVELTOPY_SANITIZE=ON -DVELTOPY_BUILD_TESTS=ON \
    -DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DCMAKE_MAKE_PROGRAM="$root/.venv/bin/ninja" \
    -DPython_EXECUTABLE="$venv/bin/python" \
    -DSKBUILD_SCRIPTS_DIR="$venv/bin" -DSKBUILD_DATA_DIR="$venv" >/dev/null
"$root/.venv/bin/cmake" --build "$build" -j2
# Installed where pip would put it, so the module finds pyarrow through its own run path;
# velto-host goes beside the venv's python and its host library into the venv's lib/, as pip
# puts them (SKBUILD_SCRIPTS_DIR and SKBUILD_DATA_DIR above).
site_packages=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
"$root/.venv/bin/cmake" --install "$build" --prefix "$site_packages" >/dev/null
# The console scripts of pyproject.toml and the distribution's metadata, as pip writes them
# (the tests run `velto` and read the installed version).
"$venv/bin/python" - "$venv/bin" "$site_packages" <<'PY'
import os, sys, tomllib
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)["project"]
scripts = project["scripts"]
info = os.path.join(sys.argv[2], f"{project['name']}-{project['version']}.dist-info")
os.makedirs(info, exist_ok=True)
with open(os.path.join(info, "METADATA"), "w", encoding="utf-8") as metadata:
    metadata.write(f"Metadata-Version: 2.1\nName: {project['name']}\n"
                   f"Version: {project['version']}\n")
for name, target in scripts.items():
    module, function = target.split(":")
    path = os.path.join(sys.argv[1], name)
    with open(path, "w", encoding="utf-8") as script:
        script.write(f"#!{sys.executable}\nimport sys\nfrom {module} import {function}\n"
                     f"sys.exit({function}())\n")
    os.chmod(path, 0o755)
PY
echo "== setup and sanitized build took $(( $(date +%s) - start )) s"

# AddressSanitizer writes its reports to files, so a fault in a child process whose exit a
# test ignores still fails the run. UndefinedBehaviorSanitizer ignores log_path when linked
# beside AddressSanitizer: it halts the process instead, and the output is kept and searched.
rm -rf "$reports"
mkdir -p "$reports"
output="$build/tests.log"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Arrow's buffers come from malloc too, where AddressSanitizer watches them.
export ARROW_DEFAULT_MEMORY_POOL=system
failed=0

# The C++ suites are fully instrumented programs: leaks count there, except the objects that
# the interpreter embedded by table_engine_test leaves at its exit (scripts/lsan-python.supp);
# suppressed leaks are not listed, or the list would count as a report.
ASAN_OPTIONS="detect_leaks=1:log_path=$reports/asan" \
LSAN_OPTIONS="suppressions=$root/scripts/lsan-python.supp:print_suppressions=0" \
    "$root/.venv/bin/ctest" --test-dir "$build" --output-on-failure -j2 2>&1 \
    | tee "$output" || failed=1

# The interpreter is not instrumented: the sanitizer runtime is preloaded, with the C++
# library so that its exception interceptors find what they wrap; Python's own allocator is
# bypassed so every object is checked, and CPython's deliberate leaks are ignored. pytest
# captures only Python's own streams, so native reports reach the kept output.
preload=""
for library in libasan.so libstdc++.so; do
    path=$(g++ -print-file-name=$library)
    [ -f "$path" ] || { echo "$library not found (g++ gave: $path)" >&2; exit 1; }
    preload="$preload${preload:+:}$path"
done
(
    cd tests/python
    LD_PRELOAD="$preload" PYTHONMALLOC=malloc \
        ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan" \
        "$venv/bin/python" -m pytest -q -p no:cacheprovider --capture=sys "${@:-.}" 2>&1
) | tee -a "$output" || failed=1

if grep -q "runtime error:" "$output"; then
    echo "== undefined behaviour reported in $output:"
    grep "runtime error:" "$output"
    failed=1
fi
if compgen -G "$reports/*" >/dev/null; then
    for report in "$reports"/*; do
        echo "== sanitizer report $report"
        cat "$report"
    done
    failed=1
fi
echo "== sanitized build and tests took $(( $(date +%s) - start )) s"
if [ "$failed" -ne 0 ]; then
    echo "== FAILED: see the test output and sanitizer reports above" >&2
    exit 1
fi
echo "== no test failures and no sanitizer reports"
