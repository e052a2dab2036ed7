#!/usr/bin/env bash
# Runs every test: the C++ unit tests (plain and under AddressSanitizer and
# UndefinedBehaviorSanitizer), bounded fuzzing runs of the DRL front end and of
# whole sessions, then the Python tests against the installed package, and the
# wheel for other machines in a throwaway environment. Installs what it needs
# first; the package goes into the project's virtual environment .venv (or
# into PYTHON=... when given).
#
# The package is installed from the same optimised build that runs the C++
# tests, so the engine is compiled once for both (CI machines are small).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/python_env.sh

JOBS=${JOBS:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$JOBS

echo "== include order of the engine modules and of the bindings"
"$PY" scripts/check_includes.py
"$PY" scripts/check_bindings_includes.py

echo "== build and install (Release, with the C++ tests)"
BUILD_SETTINGS="-C cmake.build-type=Release -C cmake.define.VARLOX_BUILD_TESTS=ON -C cmake.define.VARLOX_BUILD_BENCH=OFF"
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation \
  -C build-dir=build/test $BUILD_SETTINGS .

echo "== C++ tests"
ctest --test-dir build/test --output-on-failure -j "$JOBS"

echo "== C++ tests under ASan/UBSan"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
  -DVARLOX_SANITIZE=ON -DVARLOX_BUILD_TESTS=ON -DVARLOX_BUILD_BENCH=OFF >/dev/null
cmake --build build/asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$JOBS"

echo "== DRL front-end fuzzing (libFuzzer, ASan/UBSan)"
bash scripts/fuzz_drl.sh 60

echo "== whole-session fuzzing: compile, fire, change, query (libFuzzer, ASan/UBSan)"
bash scripts/fuzz_session.sh 60

echo "== Python tests"
# Run from a neutral directory so the installed package, not the source tree,
# is imported.
(cd tests && "$PY" -m pip show -q varlo-x >/dev/null && "$PY" -m pytest -q -p no:cacheprovider .)

if [ "${VARLOX_WHEEL_CHECK:-1}" != 0 ]; then
  # The same build again, packed as the wheel for other machines (about a
  # minute with the check): installed into a throwaway virtual environment
  # and tested there with the system's RE2 out of sight. VARLOX_WHEEL_CHECK=0
  # skips it.
  echo "== wheel for other machines, tested in a throwaway environment"
  rm -rf build/wheel/ci
  WHEEL_DIR=build/wheel/ci BUILD_DIR=build/test WHEEL_CONFIG_SETTINGS="$BUILD_SETTINGS" bash scripts/wheel.sh
  bash scripts/wheel_check.sh build/wheel/ci/varlo_x-*.whl
fi
