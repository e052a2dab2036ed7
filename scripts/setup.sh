#!/usr/bin/env bash
# Installs what building and testing varlox needs: Debian packages for the C++
# side, Python packages for the tests. Safe to run any number of times.
set -euo pipefail

DEB_PKGS=(build-essential cmake pkg-config libre2-dev libboost1.81-dev libgtest-dev googletest clang libclang-rt-14-dev)

missing=()
for p in "${DEB_PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

PY=${PYTHON:-python3}
$PY -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=0.10" "cmake>=3.22" ninja \
  pytest pyarrow polars pandas numpy
