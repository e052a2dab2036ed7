#!/usr/bin/env bash
# Developer helper: builds the extension into build/dev-<name> and stages an
# importable package there, without touching site-packages, so several
# checkouts or builds can be tried side by side.
#   bash scripts/dev_py.sh NAME            # build + stage
#   PYTHONPATH=build/dev-NAME/pkg .venv/bin/python -m pytest tests/...
# It builds for PYTHON=... when given, else for the project's virtual
# environment .venv when scripts/setup.sh has made it, else for the Python
# CMake finds. The extension is abi3: any CPython from 3.11 on imports it.
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:-default}
out=build/dev-$name
py_define=()
if [ -n "${PYTHON:-}" ] || [ -x .venv/bin/python ]; then
  source scripts/python_env.sh
  py_define=(-DPython_EXECUTABLE="$PY")
fi
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
  -DVARLOX_BUILD_PYTHON=ON -DVARLOX_BUILD_TESTS=OFF "${py_define[@]}" ${CMAKE_EXTRA:-} >/dev/null
cmake --build "$out" --target _native -j "${JOBS:-$(nproc)}"
mkdir -p "$out/pkg/varlox"
for f in varlox/*.py varlox/*.pyi varlox/py.typed; do
  [ -e "$f" ] && ln -sf "$PWD/$f" "$out/pkg/varlox/"
done
cp -f "$out"/bindings/_native*.so "$out/pkg/varlox/"
echo "PYTHONPATH=$out/pkg"
