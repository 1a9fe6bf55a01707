#!/usr/bin/env bash
# The test command: installs what the build and the tests need, checks the
# formatting, builds with warnings as errors, starts the services the tests
# use (loopback only, in a temporary folder), runs every test with CTest and
# stops what it started. Then it runs the unit tests again in two sanitizer
# builds (below), and at the end builds the Debian package, installs it, tries
# it and purges it again (scripts/package-test.sh, as root: it asks sudo
# otherwise). The sanitizer builds:
#   - clang with AddressSanitizer and UndefinedBehaviorSanitizer; being
#     clang, this build also checks the lock annotations (-Wthread-safety,
#     an error like every warning);
#   - GCC with ThreadSanitizer.
# The sanitizer builds compile in the background at the lowest priority while
# the Release build's tests and the fuzzer run, so they use the CPU those
# leave idle.
#
# Environment: BUILD_DIR, ASAN_BUILD_DIR, TSAN_BUILD_DIR (build folders),
# JOBS (parallel jobs; the number of CPUs), SANITIZERS=0 (skip the sanitizer
# builds, for a quicker run by hand).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD_DIR:-$ROOT/build-test}
ASAN_BUILD=${ASAN_BUILD_DIR:-$ROOT/build-test-asan}
TSAN_BUILD=${TSAN_BUILD_DIR:-$ROOT/build-test-tsan}
JOBS=${JOBS:-$(nproc)}
SANITIZERS=${SANITIZERS:-1}
status=0
start=$SECONDS

./scripts/install-deps.sh

./scripts/format.sh --check || status=1

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_WERROR=ON >/dev/null
if [ "$SANITIZERS" = 1 ]; then
  # Asserts on, line numbers in the reports, little optimisation: these builds
  # cost less to compile and their tests wait on sockets and sleeps far more
  # than they compute.
  cmake -S . -B "$ASAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVANTOR_SANITIZE=address,undefined \
    -DVANTOR_BUILD_BENCH=OFF -DVANTOR_WERROR=ON >/dev/null
  cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DVANTOR_SANITIZE=thread -DVANTOR_BUILD_BENCH=OFF -DVANTOR_WERROR=ON >/dev/null
fi
cmake --build "$BUILD" -j "$JOBS"

sanitizer_builds=""
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
  if [ -n "$sanitizer_builds" ]; then kill -- "-$sanitizer_builds" 2>/dev/null || true; fi
  if declare -F services_stop >/dev/null; then services_stop; fi
}
trap cleanup EXIT
if [ "$SANITIZERS" = 1 ]; then
  # In a process group of its own, so that cleanup can end every compiler.
  set -m
  (nice -n 19 cmake --build "$ASAN_BUILD" -j "$JOBS" &&
    nice -n 19 cmake --build "$TSAN_BUILD" -j "$JOBS") </dev/null >"$BUILD/sanitizer-build.log" 2>&1 &
  sanitizer_builds=$!
  set +m
fi

# Test services (databases, broker). services.sh exports their addresses.
if [ -x scripts/services.sh ]; then
  # shellcheck source=/dev/null
  source scripts/services.sh
  services_start
fi

# Runs CTest in build folder $1 (further arguments go to CTest) and prints
# what did not pass; the whole output stays in $1/ctest.log.
run_ctest() {
  local dir=$1 rc=0
  shift
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 600 "$@") >"$dir/ctest.log" 2>&1 ||
    rc=$?
  grep -v -E '^\s*[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "$dir/ctest.log" | tail -n 60
  return $rc
}

run_ctest "$BUILD" || status=1
release_summary=$(grep -E 'tests passed|tests failed' "$BUILD/ctest.log" | tail -n 1)
if [ -x scripts/fuzz.sh ]; then
  ./scripts/fuzz.sh short || status=1
fi

if [ "$SANITIZERS" = 1 ]; then
  echo "sanitizers: waiting for the builds ($((SECONDS - start)) s so far)"
  if ! wait "$sanitizer_builds"; then
    sanitizer_builds=""
    grep -E 'error|FAILED' "$BUILD/sanitizer-build.log" | head -n 40
    echo "sanitizers: build failed; the whole log is $BUILD/sanitizer-build.log"
    status=1
  else
    sanitizer_builds=""
    # The end-to-end tests run the Release binary above; the unit tests run
    # here, with every finding fatal.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
    export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1}
    echo "sanitizers: address,undefined (clang)"
    run_ctest "$ASAN_BUILD" -LE e2e || status=1
    echo "sanitizers: thread (GCC)"
    run_ctest "$TSAN_BUILD" -LE e2e || status=1
    for dir in "$ASAN_BUILD" "$TSAN_BUILD"; do
      echo "$(basename "$dir"): $(grep -E 'tests passed|tests failed' "$dir/ctest.log" | tail -n 1)"
    done
  fi
fi

# The package the tree makes, installed and purged again, while the test
# broker is still up.
echo "package: build, install, check, purge"
JOBS=$JOBS ./scripts/package-test.sh || status=1

echo "$(basename "$BUILD"): $release_summary"
echo "test.sh: $((SECONDS - start)) s"
exit $status
