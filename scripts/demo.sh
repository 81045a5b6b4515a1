#!/usr/bin/env bash
# Runs the demo, a planning study on the sample project with the reference runtime; an optional
# argument is the folder for its plot.
#
# A wheel in dist/ built from the current sources (scripts/wheel.sh records their digest in
# dist/SOURCES) is installed into its own environment build/demo-venv with the demo's extra, and
# nothing is compiled. Otherwise everything is set up and built as by scripts/setup.sh
# (incrementally when build/main holds an earlier build).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
start=$SECONDS
python="${PYTHON:-python3.11}"
command -v "$python" >/dev/null || python=python3

wheel=$(ls dist/veltopy-*.whl 2>/dev/null | head -n 1 || true)
if [ -n "$wheel" ] && [ -f dist/SOURCES ] \
    && [ "$(cat dist/SOURCES)" = "$("$python" scripts/source_digest.py)" ]; then
    venv="$root/build/demo-venv"
    [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
    echo "== demo: installing $(basename "$wheel"), built from these sources, into build/demo-venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check -c constraints.txt \
        "$wheel[demo]"
    demo_python="$venv/bin/python"
else
    echo "== demo: no wheel in dist/ built from these sources: setting up and building"
    bash scripts/setup.sh
    demo_python="$root/.venv/bin/python"
fi
echo "== demo: ready ($(( SECONDS - start )) s); running examples/planning_study.py"
cd examples && "$demo_python" planning_study.py "$@"
