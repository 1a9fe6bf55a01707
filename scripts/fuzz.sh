#!/usr/bin/env bash
# Builds the DNS codec's libFuzzer target with clang (address and
# undefined-behaviour sanitizers) and runs it on the seed corpus.
#
#   scripts/fuzz.sh short            about 60 s (run by scripts/test.sh)
#   scripts/fuzz.sh long [seconds]   a long run, 1800 s unless given; run it
#                                    with `nice -n 19` on a shared machine
#   scripts/fuzz.sh signer [seconds] the DNSSEC signing and denial paths
#                                    (fuzz/signer_fuzz.cpp), 600 s unless given,
#                                    in a build of the whole node with coverage
#                                    and the sanitizers ($ROOT/build-fuzz-signer)
#   FUZZ_MAX_LEN=<bytes>             largest input tried (4096 short, 20000 long)
#
# Exits non-zero on any finding (crash, leak, sanitizer report, round-trip
# mismatch); the input that caused it is kept in $BUILD/fuzz-artifacts/.
# New inputs found during a run go to a temporary folder, not into the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
MODE=${1:-short}
BUILD=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
TARGET=dnsmessage_fuzz
EXTRA_CMAKE=()
CORPUS=("$ROOT/fuzz/corpus")
case "$MODE" in
  short) SECONDS_TO_RUN=60 MAX_LEN=${FUZZ_MAX_LEN:-4096} ;;
  # Long runs also try messages past 16 KiB, where compression stops recording
  # suffixes; larger inputs make every execution slower.
  long) SECONDS_TO_RUN=${2:-1800} MAX_LEN=${FUZZ_MAX_LEN:-20000} ;;
  # The whole node is built with the fuzzer's coverage and the sanitizers;
  # the inputs are query names and flags, so short ones do.
  signer)
    BUILD=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz-signer}
    TARGET=signer_fuzz
    EXTRA_CMAKE=(-DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -g"
      -DVANTOR_SANITIZE=address,undefined)
    CORPUS=()
    SECONDS_TO_RUN=${2:-600} MAX_LEN=${FUZZ_MAX_LEN:-300} ;;
  *) echo "usage: $0 short | long [seconds] | signer [seconds]" >&2; exit 2 ;;
esac

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVANTOR_FUZZ=ON -DVANTOR_BUILD_BENCH=OFF "${EXTRA_CMAKE[@]}" >/dev/null
cmake --build "$BUILD" --target "$TARGET" -j "${JOBS:-2}" >/dev/null

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/corpus" "$BUILD/fuzz-artifacts"
echo "fuzz: $TARGET for ${SECONDS_TO_RUN}s on ${#CORPUS[@]} seed folder(s)"
"$BUILD/fuzz/$TARGET" -max_total_time="$SECONDS_TO_RUN" -max_len="$MAX_LEN" \
  -print_final_stats=1 -artifact_prefix="$BUILD/fuzz-artifacts/" \
  "$WORK/corpus" "${CORPUS[@]}" > "$WORK/log" 2>&1 || {
  status=$?
  tail -n 60 "$WORK/log"
  echo "fuzz: FAILED (status $status); inputs in $BUILD/fuzz-artifacts/" >&2
  exit 1
}
grep -E '^(stat::|Done )' "$WORK/log" || true
echo "fuzz: clean"
