#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh), installs it on this machine
# and uses it as an operator would, then purges it and checks that the
# machine is as it was: no program, unit, /etc/vantor, /var/lib/vantor or
# vantor user left. scripts/test.sh runs it after the tests, while the test
# services are up. Needs root (it asks sudo otherwise); refuses to run where
# vantor is installed already. Whatever step fails, the EXIT trap purges the
# package again and removes any package apt-get had to add for it.
#
# The shipped /etc/vantor/config.yaml names placeholder servers, and
# `vantor -check` connects to the database and the broker. So the check of the
# installed file runs in a private mount namespace in which
# /etc/vantor/config.yaml is a copy of the shipped file with three values
# pointed at test services: db.dbType and db.dbName at a SQLite database made
# here, rabbitMQ.url at the test broker (VANTOR_TEST_AMQP_URL). The conffile
# itself is never edited; where no mount namespace can be made (a container
# without CAP_SYS_ADMIN) the copy is checked under its own name instead. The
# shipped file as it is must have no "config:" problem.
#
# Environment: VANTOR_TEST_AMQP_URL (from scripts/services.sh env when
# unset), JOBS (passed to package.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
if [ "$(id -u)" -ne 0 ]; then exec sudo --preserve-env=JOBS,VANTOR_TEST_AMQP_URL "$0" "$@"; fi
start=$SECONDS

say() { echo "package-test: $*"; }
fail() {
  say "FAILED: $*" >&2
  exit 1
}

# What the package may touch, and what must be the same after the purge.
PATHS=(/usr/sbin/vantor /usr/bin/vantor-event /lib/systemd/system/vantor.service
  /etc/systemd/system/multi-user.target.wants/vantor.service /etc/vantor /var/lib/vantor
  /usr/share/doc/vantor /usr/share/man/man5/vantor.conf.5.gz)
installed_packages() { dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' | awk '$1 ~ /^.i/ {print $2}' | sort; }
leftovers() {
  local p
  for p in "${PATHS[@]}"; do [ ! -e "$p" ] || echo "$p"; done
  getent passwd vantor >/dev/null && echo "user vantor"
  getent group vantor >/dev/null && echo "group vantor"
  dpkg-statoverride --list | grep -E ' (/etc/vantor|/var/lib/vantor)' || true
  dpkg-query -W -f '${db:Status-Abbrev}' vantor 2>/dev/null | grep -qv '^un' && echo "package vantor"
  return 0
}

before=$(leftovers)
[ -z "$before" ] || fail "this machine has vantor's files already (apt-get purge vantor first):
$before"
packages_before=$(installed_packages)

if [ -z "${VANTOR_TEST_AMQP_URL:-}" ]; then
  eval "$("$ROOT/scripts/services.sh" env)"
fi
[ -n "${VANTOR_TEST_AMQP_URL:-}" ] || fail "no test broker: start scripts/services.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vantor-package-test.XXXXXX")
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
  local rc=$?
  if dpkg-query -W -f '${db:Status-Abbrev}' vantor 2>/dev/null | grep -qv '^un'; then
    say "cleanup: purging vantor" >&2
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq vantor >/dev/null 2>&1 ||
      dpkg --purge vantor >/dev/null 2>&1 || true
  fi
  local added
  added=$(comm -13 <(echo "$packages_before") <(installed_packages))
  if [ -n "$added" ]; then
    say "cleanup: removing what apt-get added: $(echo "$added" | tr '\n' ' ')" >&2
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $added >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
  if [ $rc -ne 0 ]; then
    local left
    left=$(leftovers)
    if [ -z "$left" ]; then
      say "failed after $((SECONDS - start)) s; the machine is as before" >&2
    else
      say "failed after $((SECONDS - start)) s; left behind: $left" >&2
    fi
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

deb=$(./scripts/package.sh | tail -n 1)
say "built $deb ($((SECONDS - start)) s)"

if ! dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1; then
  say "dpkg -i left dependencies missing; apt-get -f install"
  DEBIAN_FRONTEND=noninteractive apt-get -f install -y -qq >>"$tmp/dpkg.log" 2>&1 ||
    fail "install: $(tail -n 20 "$tmp/dpkg.log")"
fi
dpkg-query -W -f '${db:Status-Abbrev}' vantor | grep -q '^ii' || fail "vantor is not installed"

# As the unit runs the node: the vantor user, in its home.
home=$(getent passwd vantor | cut -d: -f6)
[ "$home" = /var/lib/vantor ] || fail "home of vantor is \"$home\", not /var/lib/vantor"
# shellcheck disable=SC2016  # expanded by the inner shell
as_vantor() { runuser -u vantor -- sh -c 'cd "$0" && exec "$@"' "$home" "$@"; }

out=$(as_vantor /usr/sbin/vantor -version)
echo "$out" | grep -q '^version:.' || fail "vantor -version printed no version: $out"
if commit=$(git rev-parse HEAD 2>/dev/null); then
  echo "$out" | grep -qx "gitCommit:$commit" || fail "vantor -version is not of commit $commit: $out"
fi
say "installed: $(echo "$out" | tr '\n' ' ')"

for want in "vantor:vantor 750 /etc/vantor" "vantor:vantor 640 /etc/vantor/config.yaml" \
  "vantor:vantor 750 /var/lib/vantor"; do
  path=${want##* }
  got="$(stat -c '%U:%G %a' "$path") $path"
  [ "$got" = "$want" ] || fail "$path is $got, want $want"
done
# The queue-name write-back replaces the file through a temporary one beside it.
# shellcheck disable=SC2016  # expanded by the inner shell
as_vantor sh -c 'f=$(mktemp /etc/vantor/.probe.XXXXXX) && rm "$f"' ||
  fail "the vantor user cannot replace files in /etc/vantor"
[ -L /etc/systemd/system/multi-user.target.wants/vantor.service ] || fail "the unit is not enabled"
if [ -d /run/systemd/system ] && systemctl is-active --quiet vantor; then
  fail "the unit was started at installation"
fi

# The shipped file as it is: its own problems would be "config:" lines; those
# of the placeholder servers are not looked at.
as_vantor /usr/sbin/vantor -check -conf /etc/vantor/config.yaml >"$tmp/shipped.txt" 2>&1 || true
if grep -q '^config:' "$tmp/shipped.txt"; then
  fail "the shipped configuration has problems: $(grep '^config:' "$tmp/shipped.txt")"
fi

# The shipped file with the database and the broker of the tests.
chmod 0755 "$tmp"
sqlite3 "$tmp/vantor.db" <tests/testdata/sqlite.sql
sqlite3 "$tmp/vantor.db" <scripts/demo-data.sql
chmod 0644 "$tmp/vantor.db"
awk -v db="$tmp/vantor.db" -v url="$VANTOR_TEST_AMQP_URL" '
  /^[^ #]/ { section = $1 }
  section == "db:" && $1 == "dbType:" { print "  dbType: sqlite"; n++; next }
  section == "db:" && $1 == "dbName:" { print "  dbName: \"" db "\""; n++; next }
  section == "rabbitMQ:" && $1 == "url:" { print "  url: \"" url "\""; n++; next }
  { print }
  END { exit n == 3 ? 0 : 1 }' /etc/vantor/config.yaml >"$tmp/config.yaml" ||
  fail "the shipped configuration no longer has db.dbType, db.dbName and rabbitMQ.url"
chgrp vantor "$tmp/config.yaml"
chmod 0640 "$tmp/config.yaml"
check=(/usr/sbin/vantor -check -conf /etc/vantor/config.yaml)
if unshare --mount --propagation private true 2>/dev/null; then
  # shellcheck disable=SC2016  # expanded by the inner shell
  unshare --mount --propagation private sh -c \
    'mount --bind "$0" /etc/vantor/config.yaml && cd "$1" && shift 2 && exec runuser -u vantor -- "$@"' \
    "$tmp/config.yaml" "$home" x "${check[@]}" >"$tmp/check.txt" 2>&1 || true
else
  say "no mount namespace here: checking the copy under its own name"
  as_vantor /usr/sbin/vantor -check -conf "$tmp/config.yaml" >"$tmp/check.txt" 2>&1 || true
fi
grep -q '^check ok: ' "$tmp/check.txt" || fail "vantor -check failed:
$(cat "$tmp/check.txt")"
cmp -s /etc/vantor/config.yaml <(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./etc/vantor/config.yaml) ||
  fail "the check changed /etc/vantor/config.yaml"
say "vantor -check: $(grep -E '^(database ok|broker ok)' "$tmp/check.txt" | tr '\n' ' ')"

# The node's first start writes its completed queue name back as it does (a
# temporary file in /etc/vantor renamed over the file); installing the package
# again, as an upgrade does, must keep that file, its owner and its mode,
# without asking (stdin is closed: a conffile question would fail).
# shellcheck disable=SC2016  # expanded by the inner shell
as_vantor sh -c 'f=$(mktemp /etc/vantor/.config.yaml.XXXXXX) &&
  sed "s/^  queueName: vantor_\$/  queueName: vantor_20270101000000_42/" /etc/vantor/config.yaml >"$f" &&
  chmod 0640 "$f" && mv "$f" /etc/vantor/config.yaml'
grep -q '^  queueName: vantor_20270101000000_42$' /etc/vantor/config.yaml ||
  fail "the shipped configuration has no line \"  queueName: vantor_\" to complete"
dpkg -i "$deb" </dev/null >"$tmp/reinstall.log" 2>&1 || fail "dpkg -i again: $(cat "$tmp/reinstall.log")"
grep -q '^  queueName: vantor_20270101000000_42$' /etc/vantor/config.yaml ||
  fail "installing the package again lost the completed queue name"
got=$(stat -c '%U:%G %a' /etc/vantor/config.yaml)
[ "$got" = "vantor:vantor 640" ] || fail "after installing again /etc/vantor/config.yaml is $got"

systemd-analyze verify /lib/systemd/system/vantor.service >"$tmp/verify.txt" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$tmp/verify.txt")"
[ ! -s "$tmp/verify.txt" ] || fail "systemd-analyze verify: $(cat "$tmp/verify.txt")"
for page in vantor.conf vantor vantor-event; do
  if ! man -w "$page" >/dev/null; then
    grep -qs '^path-exclude=*/usr/share/man' /etc/dpkg/dpkg.cfg.d/* &&
      fail "man -w $page found no page: dpkg leaves out manual pages here (/etc/dpkg/dpkg.cfg.d)"
    fail "man -w $page found no page"
  fi
done

# Removal keeps the configuration, the user and the node's data; purge does not.
as_vantor touch /var/lib/vantor/snapshot.bin
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq vantor >"$tmp/remove.log" 2>&1 ||
  fail "apt-get remove: $(cat "$tmp/remove.log")"
for kept in /etc/vantor/config.yaml /var/lib/vantor/snapshot.bin; do
  [ -e "$kept" ] || fail "apt-get remove deleted $kept"
done
getent passwd vantor >/dev/null || fail "apt-get remove deleted the vantor user"
[ ! -e /usr/sbin/vantor ] || fail "apt-get remove left /usr/sbin/vantor"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq vantor >"$tmp/purge.log" 2>&1 ||
  fail "apt-get purge: $(cat "$tmp/purge.log")"
after=$(leftovers)
[ -z "$after" ] || fail "the purge left: $after"
say "ok: installed, checked, removed and purged in $((SECONDS - start)) s"
