#!/usr/bin/env bash
# Sets everything up and runs every test: the C++ suites through ctest, then the module's
# Python tests and the type-stub check. Exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
start=$(date +%s)

VELTOPY_BUILD_TESTS=ON bash scripts/setup.sh
echo "== setup and build took $(( $(date +%s) - start )) s"

.venv/bin/ctest --test-dir build/main --output-on-failure -j2
# The shipped type stubs must match what the module really exports.
.venv/bin/python -m mypy.stubtest --allowlist tests/python/stubtest-allowlist.txt veltopy
# The project layer and the demo are typed strictly (settings in pyproject.toml).
.venv/bin/python -m mypy
# Run from the tests folder so the installed module is imported, not anything in the tree.
(cd tests/python && "$root/.venv/bin/python" -m pytest -q -p no:cacheprovider .)
echo "== all tests took $(( $(date +%s) - start )) s"
