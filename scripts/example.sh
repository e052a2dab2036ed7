#!/usr/bin/env bash
# Installs varlox and runs the example end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PY=${PYTHON:-python3}
$PY -m pip install -q --disable-pip-version-check --no-build-isolation .
cd examples && $PY example.py
