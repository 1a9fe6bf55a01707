#!/usr/bin/env bash
# The test command: installs what the build and the tests need, builds with
# warnings as errors, starts the services the tests use (loopback only, in a
# temporary folder), runs every test with CTest and stops what it started.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD_DIR:-$ROOT/build-test}
JOBS=${JOBS:-$(nproc)}

./scripts/install-deps.sh

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_WERROR=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"

# Test services (databases, broker). services.sh exports their addresses.
if [ -x scripts/services.sh ]; then
  # shellcheck source=/dev/null
  source scripts/services.sh
  services_start
  trap services_stop EXIT
fi

set +e
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 600) > "$BUILD/ctest.log" 2>&1
status=$?
set -e
grep -v -E '^\s*[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "$BUILD/ctest.log" | tail -n 60
if [ -x scripts/fuzz.sh ]; then
  ./scripts/fuzz.sh short || status=1
fi
grep -E 'tests passed|tests failed' "$BUILD/ctest.log" | tail -n 1
exit $status
