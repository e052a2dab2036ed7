#!/usr/bin/env bash
# Installs what building and testing varlox needs: Debian packages for the C++
# side (through sudo when not root), the project's virtual environment .venv,
# and the Python packages for the build and the tests inside it. Safe to run
# any number of times; prints a line per step.
#
#   PYTHON=/path/to/python bash scripts/setup.sh   uses that interpreter
#   instead of .venv and installs the Python packages into it.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PKGS=(build-essential cmake ninja-build pkg-config libre2-dev libboost1.81-dev
          libgtest-dev googletest clang libclang-rt-14-dev python3 python3-venv python3-dev)
PY_PKGS=("scikit-build-core>=0.10" "cmake>=3.22" ninja pytest pyarrow polars pandas numpy)

if command -v dpkg-query >/dev/null 2>&1; then
  missing=()
  for p in "${DEB_PKGS[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q ' installed$' || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "== Debian packages: all ${#DEB_PKGS[@]} present"
  else
    SUDO=()
    if [ "$(id -u)" -ne 0 ]; then
      command -v sudo >/dev/null 2>&1 || {
        echo "setup: these Debian packages are missing: ${missing[*]}" >&2
        echo "setup: run this script as root, or with sudo installed, or install them first" >&2
        exit 1
      }
      SUDO=(sudo)
    fi
    echo "== Debian packages: installing ${missing[*]} (apt-get${SUDO:+ through sudo})"
    "${SUDO[@]}" apt-get update -qq
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  fi
else
  echo "== no dpkg here: install the equivalents of ${DEB_PKGS[*]} yourself"
fi

if [ -z "${PYTHON:-}" ]; then
  # A .venv that no longer runs (its base Python went away) or lacks pip is
  # made again; a working one is kept.
  if ! .venv/bin/python -c 'import sys, pip; sys.exit(sys.version_info < (3, 11))' 2>/dev/null; then
    base=$(command -v python3 || true)
    [ -n "$base" ] || { echo "setup: no python3 on PATH" >&2; exit 1; }
    "$base" -c 'import sys; sys.exit(sys.version_info < (3, 11))' || {
      echo "setup: varlox needs Python 3.11 or newer; $base is $("$base" -V 2>&1)" >&2; exit 1; }
    echo "== virtual environment .venv from $base ($("$base" -V 2>&1))"
    rm -rf .venv
    "$base" -m venv .venv
  else
    echo "== virtual environment .venv: present ($(.venv/bin/python -V 2>&1))"
  fi
fi

source scripts/python_env.sh
# Debian 12's venv comes with pip 23.0, which lacks the -C (config settings)
# option that the build commands pass.
if ! "$PY" -c 'import sys, pip; sys.exit(tuple(map(int, pip.__version__.split(".")[:2])) < (23, 1))'; then
  echo "== pip 23.1 or newer into $("$PY" -c 'import sys; print(sys.prefix)')"
  "$PY" -m pip install -q --disable-pip-version-check --upgrade "pip>=23.1"
fi
echo "== Python packages into $("$PY" -c 'import sys; print(sys.prefix)'): ${PY_PKGS[*]}"
"$PY" -m pip install -q --disable-pip-version-check "${PY_PKGS[@]}"
