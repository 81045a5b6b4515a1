#!/usr/bin/env bash
# Sets up everything from nothing: Debian packages, a virtual environment with the Python
# packages at the versions of constraints.txt, and the module built and installed into it
# (with the C++ tests when VELTOPY_BUILD_TESTS=ON). Safe to run again: finished steps are skipped or incremental.
# Prints one line per stage with its time, and the build's progress every few seconds; the
# build's whole output is kept in build/setup-build.log. With --no-build it stops before the
# build (the Debian packages and .venv with the build and test packages only).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

stage_start=$SECONDS
# One line when a stage ends: what it did and how long it took.
stage() {
    echo "== setup: $* ($(( SECONDS - stage_start )) s)"
    stage_start=$SECONDS
}

packages=$(grep -v '^#' scripts/debian-packages.txt | xargs)
missing=""
for package in $packages; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
        || missing="$missing $package"
done
if [ -n "$missing" ]; then
    echo "== setup: installing Debian packages:$missing"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q $missing
    stage "Debian packages installed"
else
    stage "Debian packages present (scripts/debian-packages.txt)"
fi

python="${PYTHON:-python3.11}"
command -v "$python" >/dev/null || python=python3
if [ ! -x .venv/bin/python ]; then
    "$python" -m venv .venv
    stage "virtual environment .venv created with $("$python" -c 'import sys; print(sys.executable)')"
else
    stage "virtual environment .venv present"
fi
venv_python="$root/.venv/bin/python"

# The build's and the tests' requirements, every extra with them: ranges from pyproject.toml,
# exact versions from constraints.txt (scripts/requirements.py lists the groups).
mapfile -t requirements < <("$venv_python" scripts/requirements.py \
    build run test dataframes demo dask progress)
echo "== setup: Python packages (${#requirements[@]} ranges, versions of constraints.txt): installing or checking"
"$venv_python" -m pip install -q --disable-pip-version-check -c constraints.txt "${requirements[@]}"
stage "Python packages ready"
[ "${1:-}" = "--no-build" ] && exit 0

# pip shows the build's output only when verbose: it goes to the log, and ninja's progress
# lines ("[12/180] Building ...") are shown every 10 seconds and at the end.
mkdir -p build
log="$root/build/setup-build.log"
echo "== setup: building and installing veltopy into .venv (build/main; output in $log)"
show_progress() {
    local shown=-10 line
    while IFS= read -r line; do
        printf '%s\n' "$line" >>"$log"
        if [[ $line =~ \[([0-9]+)/([0-9]+)\] ]]; then
            if (( SECONDS - shown >= 10 )) || [ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ]; then
                echo "   build: step ${BASH_REMATCH[1]} of ${BASH_REMATCH[2]}"
                shown=$SECONDS
            fi
        fi
    done
}
: >"$log"
build_tests="${VELTOPY_BUILD_TESTS:-OFF}"
if ! "$venv_python" -m pip install -v --disable-pip-version-check --no-build-isolation \
    -Cbuild-dir=build/main \
    -Ccmake.define.VELTOPY_BUILD_TESTS="$build_tests" \
    -Ccmake.args=-GNinja \
    -Cbuild.verbose=false \
    . 2>&1 | show_progress; then
    tail -n 60 "$log"
    echo "== setup: the build failed; its whole output is in $log" >&2
    exit 1
fi
stage "veltopy built and installed into .venv"
