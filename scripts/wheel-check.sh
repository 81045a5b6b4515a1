#!/usr/bin/env bash
# Builds the wheel (scripts/wheel.sh) and checks it as a user gets it: installed with pip into
# fresh venvs (build/wheel-check/venv-lowest and venv-highest, of Debian's CPython) without any
# build package, with the lowest and with the highest versions of the dependencies' ranges;
# tests/wheel/smoke.py run in each with only the venv's bin folder on PATH (no compiler); every
# Python block of README.md and docs/ run from the highest; and ldd on every ELF file the wheel
# installed: nothing may come from outside the venv but glibc, the C++ runtime (libstdc++,
# libgcc_s) and the loader.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
start=$SECONDS

bash scripts/wheel.sh
wheel=$(ls "$root"/dist/veltopy-*.whl)

check="$root/build/wheel-check"
rm -rf "$check"
mkdir -p "$check"
extras="dataframes,demo,dask,progress"
# Twice: with the lowest version of every range the wheel and its extras declare
# (pyproject.toml), and with the highest that pip finds; the smoke test runs in both. The
# highest environment then runs every Python block of README.md and docs/ as a user would.
for bound in lowest highest; do
    venv="$check/venv-$bound"
    # Debian's CPython 3.11, not the one the wheel was built with, as a user's may be.
    "${WHEEL_CHECK_PYTHON:-/usr/bin/python3.11}" -m venv "$venv"
    if [ "$bound" = lowest ]; then
        mapfile -t pins < <(.venv/bin/python scripts/requirements.py --lowest run ${extras//,/ })
        "$venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel" "${pins[@]}"
    else
        "$venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel[$extras]"
    fi
    versions=$("$venv/bin/python" -m pip list --disable-pip-version-check 2>/dev/null \
        | awk '$1 ~ /^(pyarrow|pandas|polars|numpy|matplotlib|dask|tqdm)$/ {printf "%s %s, ", $1, $2}')
    echo "== wheel check ($bound): installed $(basename "$wheel") with ${versions%, }"
    (cd "$check" && env -i HOME="$HOME" PATH="$venv/bin" LANG=C.UTF-8 "$venv/bin/python" \
        "$root/tests/wheel/smoke.py")
done

# The docs' blocks, from the wheel install: run in an empty folder, as a reader would.
mapfile -t doc_tools < <(.venv/bin/python scripts/requirements.py test \
    | grep -E '^(pytest|pytest-markdown-docs|duckdb)[<>=]')
"$venv/bin/python" -m pip install -q --disable-pip-version-check "${doc_tools[@]}"
mkdir -p "$check/docs-run"
(cd "$check/docs-run" && env -i HOME="$HOME" PATH="$venv/bin" LANG=C.UTF-8 \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider --markdown-docs --rootdir=. \
    -W ignore::UserWarning "$root/README.md" "$root/docs")
echo "== wheel check: every Python block of README.md and docs/ ran"

# Every ELF file under the venv that did not come with the interpreter or with pyarrow.
failed=0
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
mapfile -t files < <(find "$venv/bin/velto-host" "$venv/lib/velto-host" "$site"/veltopy* \
    "$site"/velto "$site"/veltopy_reference -type f \( -name '*.so*' -o -name velto-host \))
for file in "${files[@]}"; do
    while read -r name arrow path _; do
        [ "$arrow" = "=>" ] || continue
        if [ "$path" = "not" ]; then
            echo "== $file needs $name, which is not found"
            failed=1
            continue
        fi
        case "$path" in
            "$venv"/*) continue ;;
        esac
        case "$name" in
            libc.so.* | libm.so.* | libdl.so.* | libpthread.so.* | librt.so.* | \
                libstdc++.so.* | libgcc_s.so.* | ld-linux-*) ;;
            *) echo "== $file needs $name from $path"; failed=1 ;;
        esac
    done < <(ldd "$file")
done
if [ "$failed" -ne 0 ]; then
    echo "== wheel check FAILED: libraries from outside the venv" >&2
    exit 1
fi
echo "== wheel check: ldd of ${#files[@]} files: only glibc, libstdc++ and libgcc_s from outside the venv"
echo "== wheel check passed ($(( SECONDS - start )) s)"
