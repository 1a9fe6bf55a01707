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
  # the AF_XDP listener (its BPF program is compiled with clang, above)
  libbpf-dev libxdp-dev linux-libc-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libldns-dev ldnsutils libknot-dev
  dnsutils knot-dnsutils openssl prometheus
  # the AF_XDP test's veth pair and namespace, and ping across it
  iproute2 ethtool iputils-ping
  # services used by the tests and the demo
  rabbitmq-server mariadb-server mariadb-client postgresql postgresql-client
  python3 python3-dnspython python3-cryptography curl procps
  # the status page's browser test: headless Chromium over the DevTools protocol
  chromium python3-websocket fonts-dejavu-core
  # the Debian package (scripts/package.sh) and its test: man and lexgrog
  # check the manual pages, systemd-analyze the unit
  debhelper lintian dpkg-dev fakeroot man-db systemd
)

# Daemons that only the tests start, each as a private process of their own
# on a free loopback port: their packages must not start the system service
# (Unbound's would take port 53 and reach out for the root trust anchor).
QUIET_DAEMONS=(unbound)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${PACKAGES[@]}"; do
  installed "$p" || missing+=("$p")
done
quiet=()
for p in "${QUIET_DAEMONS[@]}"; do
  installed "$p" || quiet+=("$p")
done
if [ ${#missing[@]} -eq 0 ] && [ ${#quiet[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ ${#quiet[@]} -gt 0 ]; then
  # invoke-rc.d and deb-systemd-invoke ask policy-rc.d before starting a
  # service: exit 101 forbids it. A policy already in place stays as it is.
  policy=/usr/sbin/policy-rc.d
  own_policy=""
  if [ ! -e "$policy" ]; then
    own_policy=1
    printf '#!/bin/sh\n# install-deps.sh: no service starts while it installs packages\nexit 101\n' |
      $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
  fi
  status=0
  $SUDO apt-get install -y -qq --no-install-recommends "${quiet[@]}" || status=$?
  [ -z "$own_policy" ] || $SUDO rm -f "$policy"
  [ "$status" -eq 0 ] || exit "$status"
  # Nor at the next boot; and should one have started anyway, it stops now.
  for p in "${quiet[@]}"; do
    if [ -d /run/systemd/system ]; then
      $SUDO systemctl disable --now "$p.service" >/dev/null 2>&1 || true
    else
      $SUDO update-rc.d "$p" disable >/dev/null 2>&1 || true
      [ ! -x "/etc/init.d/$p" ] || $SUDO "/etc/init.d/$p" stop >/dev/null 2>&1 || true
    fi
  done
fi
