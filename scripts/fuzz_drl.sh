#!/usr/bin/env bash
# Fuzzes the DRL front end (drl::parse_file) with libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer for a bounded time, starting
# from the seed inputs. Any crash, leak or sanitizer report fails the run; the
# offending input is left in build/fuzz-drl/.
#
#   bash scripts/fuzz_drl.sh [seconds]     (default 60; FUZZ_SECONDS also works)
set -euo pipefail
cd "$(dirname "$0")/.."

SECS=${1:-${FUZZ_SECONDS:-60}}
CXX=${FUZZ_CXX:-}
if [ -z "$CXX" ]; then
  for c in clang++ clang++-14; do
    if command -v "$c" >/dev/null 2>&1; then CXX=$c; break; fi
  done
fi
[ -n "$CXX" ] || { echo "fuzz_drl: clang++ not found (scripts/setup.sh installs it)" >&2; exit 1; }

OUT=build/fuzz-drl
mkdir -p "$OUT/corpus"
"$CXX" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -Iengine/src engine/fuzz/drl_fuzz.cpp engine/src/drl/*.cpp engine/src/store/*.cpp -o "$OUT/drl_fuzz"

# New inputs go to $OUT/corpus; the seeds are only read.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$OUT/drl_fuzz" -max_total_time="$SECS" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -dict=engine/fuzz/drl.dict -artifact_prefix="$OUT/" -print_final_stats=1 \
  "$OUT/corpus" engine/fuzz/drl_seeds engine/tests/drl/corpus
