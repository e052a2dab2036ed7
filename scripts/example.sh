#!/usr/bin/env bash
# Installs varlox into the project's virtual environment .venv (or into
# PYTHON=... when given) and runs the example end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/python_env.sh
echo "== build and install varlox (the C++ build takes a few minutes the first time)"
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation .
echo "== examples/example.py"
cd examples && "$PY" example.py
