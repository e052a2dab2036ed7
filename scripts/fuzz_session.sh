#!/usr/bin/env bash
# Fuzzes a whole session at the engine's level (engine/fuzz/session_fuzz.cpp:
# rule text, types and facts derived from it, compile, fire, update, delete,
# advance, query, fire again) with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer for a bounded time, starting from the seed
# programs. Any crash, leak, sanitizer report, hang, internal fault or other
# unexpected exception fails the run; the offending input is left in
# build/fuzz-session/.
#
#   bash scripts/fuzz_session.sh [seconds] [libFuzzer options...]
#        (default 60 s; FUZZ_SECONDS also works; JOBS sets the build's
#        parallelism)
#
# The engine's sources are compiled once into objects that later runs reuse
# (ninja, with header dependencies), so a rerun builds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

SECS=${1:-${FUZZ_SECONDS:-60}}
shift || true
CXX=${FUZZ_CXX:-}
if [ -z "$CXX" ]; then
  for c in clang++ clang++-14; do
    if command -v "$c" >/dev/null 2>&1; then CXX=$c; break; fi
  done
fi
[ -n "$CXX" ] || { echo "fuzz_session: clang++ not found (scripts/setup.sh installs it)" >&2; exit 1; }
command -v ninja >/dev/null 2>&1 || { echo "fuzz_session: ninja not found (scripts/setup.sh installs it)" >&2; exit 1; }

OUT=build/fuzz-session
ROOT=$(pwd)
mkdir -p "$OUT/corpus"
FLAGS="-std=c++20 -gline-tables-only -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all"
{
  echo "cxx = $CXX"
  echo "flags = $FLAGS -I$ROOT/engine/src"
  echo "rule cc"
  echo "  command = \$cxx \$flags -fsanitize=fuzzer-no-link -MMD -MF \$out.d -c \$in -o \$out"
  echo "  description = CXX \$in"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "rule link"
  echo "  command = \$cxx \$flags -fsanitize=fuzzer \$in -o \$out"
  echo "  description = LINK \$out"
  objs=""
  for src in engine/fuzz/session_fuzz.cpp $(find engine/src -name '*.cpp' | sort); do
    obj="obj/${src%.cpp}.o"
    echo "build $obj: cc $ROOT/$src"
    objs="$objs $obj"
  done
  echo "build session_fuzz: link$objs"
} >"$OUT/build.ninja.new"
# Rewritten only when it changes, so that ninja keeps its record of the
# objects it built.
if ! cmp -s "$OUT/build.ninja.new" "$OUT/build.ninja"; then mv "$OUT/build.ninja.new" "$OUT/build.ninja"; else rm "$OUT/build.ninja.new"; fi
ninja -C "$OUT" -j "${JOBS:-$(nproc)}" session_fuzz

# New inputs go to $OUT/corpus; the seeds are only read.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$OUT/session_fuzz" -max_total_time="$SECS" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -dict=engine/fuzz/session.dict -artifact_prefix="$OUT/" -print_final_stats=1 "$@" \
  "$OUT/corpus" engine/fuzz/session_seeds engine/fuzz/drl_seeds
