#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: packages already present are skipped by apt itself.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang llvm libclang-rt-14-dev clang-format
  # libraries
  libfmt-dev libyaml-cpp-dev libfyaml-dev libboost-stacktrace-dev libjemalloc-dev
  libprotobuf-dev protobuf-compiler libpsl-dev psl publicsuffix
  libsqlite3-dev sqlite3 libpq-dev libmariadb-dev libsoci-dev
  librabbitmq-dev libcurl4-openssl-dev uuid-dev libssl-dev libmicrohttpd-dev libsystemd-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libldns-dev ldnsutils libknot-dev
  dnsutils knot-dnsutils openssl prometheus
  # services used by the tests and the demo
  rabbitmq-server mariadb-server mariadb-client postgresql postgresql-client
  python3 python3-dnspython curl procps
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
