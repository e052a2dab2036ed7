#!/usr/bin/env bash
# Runs every test: the C++ unit tests (plain and under AddressSanitizer and
# UndefinedBehaviorSanitizer), then the Python tests against the installed
# package. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

PY=${PYTHON:-python3}
JOBS=${JOBS:-$(nproc)}

echo "== C++ tests"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARLOX_BUILD_TESTS=ON >/dev/null
cmake --build build/test -j "$JOBS"
ctest --test-dir build/test --output-on-failure -j "$JOBS"

echo "== C++ tests under ASan/UBSan"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARLOX_SANITIZE=ON -DVARLOX_BUILD_TESTS=ON >/dev/null
cmake --build build/asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$JOBS"
echo "== DRL front-end fuzzing (libFuzzer, ASan/UBSan)" && bash scripts/fuzz_drl.sh 60

echo "== Python tests"
$PY -m pip install -q --disable-pip-version-check --no-build-isolation .
# Run from a neutral directory so the installed package, not the source tree,
# is imported.
(cd tests && $PY -m pytest -q -p no:cacheprovider .)
