#!/usr/bin/env bash
# Sets everything up, builds the C++ benchmarks (Release) and runs each of them, then the
# benchmarks of the Python surface and of the project layer. Extra arguments go to every C++
# benchmark, e.g. --benchmark_repetitions=3.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
.venv/bin/cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELTOPY_BUILD_BENCHMARKS=ON -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
.venv/bin/cmake --build build/bench -j2
for program in build/bench/bench/*/*_bench; do
    # The table roads' floor is a plain program that bench_tables.py runs beside the module.
    [ "$(basename "$program")" = table_floor_bench ] && continue
    echo "== $program"
    "$program" "$@"
done
echo "== bench/python/bench_surface.py"
.venv/bin/python bench/python/bench_surface.py
echo "== bench/python/bench_tables.py"
.venv/bin/python bench/python/bench_tables.py
echo "== bench/python/bench_project.py"
.venv/bin/python bench/python/bench_project.py
echo "== bench/python/bench_polars.py (reports; its target is not yet met)"
.venv/bin/python bench/python/bench_polars.py || true
echo "== bench/python/bench_isolated.py"
.venv/bin/python bench/python/bench_isolated.py
echo "== bench/python/bench_scenarios.py"
.venv/bin/python bench/python/bench_scenarios.py
