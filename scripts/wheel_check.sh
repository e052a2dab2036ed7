#!/usr/bin/env bash
# Checks a wheel from scripts/wheel.sh as a user on another machine meets it:
# installs it into a fresh virtual environment in a throwaway directory, makes
# sure the extension does not reach the system's RE2, and runs the Python
# tests against the installed package. Where the script may make a private
# mount namespace (root with unshare), the system's libre2 files are also
# hidden from the test run, as on a machine without RE2; the rest of the
# system does not see that.
#
#   bash scripts/wheel_check.sh [dist/varlo_x-...whl]   (default: newest in dist/)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
source scripts/python_env.sh  # the venv for the check is made from this Python
unset PYTHONPATH  # the venv's package, not a staged build, is under test

whl=${1:-$(ls -t dist/varlo_x-*.whl 2>/dev/null | head -n1)}
[ -n "$whl" ] && [ -f "$whl" ] || { echo "wheel_check: no wheel (run scripts/wheel.sh)" >&2; exit 1; }
whl=$(realpath "$whl")
echo "== checking $(basename "$whl")"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/varlox-wheel-check.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
"$PY" -m venv "$tmp/venv"
vpy=$tmp/venv/bin/python
$vpy -m pip install -q --disable-pip-version-check "$whl[test]"

# The extension must be the one installed in the venv, and its RE2 the copy
# inside the wheel, never a libre2 of the system.
native=$(cd "$tmp" && $vpy -c 'import varlox._native as n; print(n.__file__)')
case $native in "$tmp"/venv/*) ;; *) echo "wheel_check: imported $native, not the venv's" >&2; exit 1;; esac
ldd "$native"
if ldd "$native" | grep 'libre2' | grep -qv "$tmp/venv/"; then
  echo "wheel_check: the extension resolves a libre2 outside the wheel" >&2; exit 1
fi

tests=(env PYTHONDONTWRITEBYTECODE=1 "$vpy" -m pytest -q -p no:cacheprovider "$src/tests")
# ldconfig lives in /usr/sbin, which a PATH of /usr/bin:/bin (or a user's) lacks.
ldconfig=$(PATH=$PATH:/usr/sbin:/sbin command -v ldconfig || echo ldconfig)
mapfile -t sys_re2 < <("$ldconfig" -p | awk '/libre2\.so/ {print $NF}' | xargs -r -n1 realpath | sort -u)
if [ "$(id -u)" -eq 0 ] && [ ${#sys_re2[@]} -gt 0 ] && unshare -m true 2>/dev/null; then
  echo "== Python tests, system RE2 hidden: ${sys_re2[*]}"
  # In a private mount namespace every system libre2 reads as an empty file.
  (cd "$tmp" && unshare -m --propagation private bash -c '
    set -e
    n=$1; shift
    for ((i = 0; i < n; i++)); do mount --bind /dev/null "$1"; shift; done
    exec "$@"' _ "${#sys_re2[@]}" "${sys_re2[@]}" "${tests[@]}")
else
  echo "== Python tests (system RE2 left visible: no private mount namespace here)"
  (cd "$tmp" && "${tests[@]}")
fi
