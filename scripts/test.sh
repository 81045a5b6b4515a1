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
# A user's script that uses every public name, checked with `mypy --strict` as a user with the
# typing extra checks it: pyarrow's and pandas' stubs in an environment of their own, which
# sees the packages of .venv (veltopy, velto) through a .pth file.
typing_venv=build/typing-venv
[ -x "$typing_venv/bin/python" ] || .venv/bin/python -m venv "$typing_venv"
mapfile -t typing_requirements < <(.venv/bin/python scripts/requirements.py typing \
    | cat - <(.venv/bin/python scripts/requirements.py test | grep -E '^mypy[<>=]'))
"$typing_venv/bin/python" -m pip install -q --disable-pip-version-check -c constraints.txt \
    "${typing_requirements[@]}"
.venv/bin/python -c 'import sysconfig; print(sysconfig.get_path("purelib"))' \
    > "$(echo "$typing_venv"/lib/python3.11/site-packages)/veltopy-dev.pth"
# Outside the repository's own mypy settings, which check the layer from the source tree.
printf '[mypy]\n' > "$typing_venv/mypy.ini"
"$typing_venv/bin/python" -m mypy --config-file "$typing_venv/mypy.ini" --strict --no-incremental \
    tests/python/typed_user_script.py
# Run from the tests folder so the installed module is imported, not anything in the tree.
(cd tests/python && "$root/.venv/bin/python" -m pytest -q -p no:cacheprovider .)
echo "== all tests took $(( $(date +%s) - start )) s"
