#!/usr/bin/env bash
# Sets everything up and runs the demo, a planning study on the sample project with the
# reference runtime; an optional argument is the folder for its plot.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cd examples && "$root/.venv/bin/python" planning_study.py "$@"
