#!/usr/bin/env bash
# Builds the wheel (scripts/wheel.sh) and checks it as a user gets it: installed with pip into
# a fresh venv (build/wheel-check/venv, of Debian's CPython) without any build package, then tests/wheel/smoke.py
# run with only the venv's bin folder on PATH (no compiler), and ldd on every ELF file the
# wheel installed: nothing may come from outside the venv but glibc, the C++ runtime
# (libstdc++, libgcc_s) and the loader.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
start=$SECONDS

bash scripts/wheel.sh
wheel=$(ls "$root"/dist/veltopy-*.whl)

check="$root/build/wheel-check"
venv="$check/venv"
rm -rf "$check"
mkdir -p "$check"
# Debian's CPython 3.11, not the one the wheel was built with, as a user's may be.
"${WHEEL_CHECK_PYTHON:-/usr/bin/python3.11}" -m venv "$venv"
# The oldest pyarrow the wheel accepts rather than the build's own, to show the range holds.
"$venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel" "pyarrow==26.0.0"
echo "== wheel check: installed $(basename "$wheel") into a fresh venv"

(cd "$check" && env -i HOME="$HOME" PATH="$venv/bin" LANG=C.UTF-8 "$venv/bin/python" \
    "$root/tests/wheel/smoke.py")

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
