#!/usr/bin/env bash
# Test services: MariaDB, PostgreSQL 15 and RabbitMQ on loopback, each in its
# own folder below one state folder and on its own non-default port.
#
#   source scripts/services.sh; services_start; trap services_stop EXIT   (test.sh)
#   scripts/services.sh start|stop|env                                    (by hand)
#
# `start` leaves already running services alone and starts the missing ones;
# `services_stop` stops only what this shell started, `stop` stops them all.
# `env` prints the exports of the running services (VANTOR_TEST_*).
# The SQL servers get a test user with a random password (kept in the state
# folder, mode 600) and a database "vantor_test"; tests create their own
# tables and databases beside it. RabbitMQ keeps its loopback-only guest user.

VANTOR_SERVICES_DIR=${VANTOR_SERVICES_DIR:-/tmp/vantor-services}
VANTOR_MYSQL_PORT=${VANTOR_MYSQL_PORT:-13306}
VANTOR_PG_PORT=${VANTOR_PG_PORT:-15433}
VANTOR_AMQP_PORT=${VANTOR_AMQP_PORT:-15682}
VANTOR_AMQP_DIST_PORT=${VANTOR_AMQP_DIST_PORT:-15683}
VANTOR_EPMD_PORT=${VANTOR_EPMD_PORT:-15684}

_VS_PG_BIN=/usr/lib/postgresql/15/bin
_VS_RABBIT_NODE=vantortest@localhost
_VS_STARTED=()

_vs_log() { echo "services: $*" >&2; }

_vs_install() {
  local missing=()
  command -v mariadbd >/dev/null 2>&1 || [ -x /usr/sbin/mariadbd ] || missing+=(mariadb-server mariadb-client)
  [ -x "$_VS_PG_BIN/pg_ctl" ] || missing+=(postgresql-15 postgresql-client)
  [ -x /usr/lib/rabbitmq/bin/rabbitmq-server ] || missing+=(rabbitmq-server)
  if [ ${#missing[@]} -gt 0 ]; then
    _vs_log "installing ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# The password of the SQL test user, made once per state folder.
_vs_password() {
  local f=$VANTOR_SERVICES_DIR/password
  if [ ! -s "$f" ]; then
    (umask 077; head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$f")
  fi
  cat "$f"
}

_vs_rabbit_env() {
  local d=$VANTOR_SERVICES_DIR/rabbitmq
  echo RABBITMQ_NODENAME=$_VS_RABBIT_NODE RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 \
    RABBITMQ_NODE_PORT=$VANTOR_AMQP_PORT RABBITMQ_DIST_PORT=$VANTOR_AMQP_DIST_PORT \
    ERL_EPMD_ADDRESS=127.0.0.1 ERL_EPMD_PORT=$VANTOR_EPMD_PORT \
    RABBITMQ_MNESIA_BASE=$d/mnesia RABBITMQ_LOG_BASE=$d/log RABBITMQ_PID_FILE=$d/pid \
    RABBITMQ_ENABLED_PLUGINS_FILE=$d/enabled_plugins RABBITMQ_CONFIG_FILE=$d/rabbitmq HOME=$d
}

_vs_mysql_up() { mariadb-admin --socket="$VANTOR_SERVICES_DIR/mariadb.sock" -uroot ping >/dev/null 2>&1; }
_vs_pg_up() { [ -d "$VANTOR_SERVICES_DIR/pg/data" ] && su postgres -s /bin/sh -c "$_VS_PG_BIN/pg_ctl -D $VANTOR_SERVICES_DIR/pg/data status" >/dev/null 2>&1; }
_vs_rabbit_up() {
  local pidf=$VANTOR_SERVICES_DIR/rabbitmq/pid
  [ -s "$pidf" ] && kill -0 "$(cat "$pidf")" 2>/dev/null
}

_vs_start_rabbit() {
  local d=$VANTOR_SERVICES_DIR/rabbitmq
  rm -rf "$d" && mkdir -p "$d"
  echo '[].' >"$d/enabled_plugins"
  echo 'loopback_users = none' >"$d/rabbitmq.conf"
  # shellcheck disable=SC2046
  env $(_vs_rabbit_env) setsid /usr/lib/rabbitmq/bin/rabbitmq-server >"$d/stdout" 2>&1 </dev/null &
  echo $! >"$d/launcher.pid"
  _VS_STARTED+=(rabbitmq)
}

_vs_wait_rabbit() {
  local d=$VANTOR_SERVICES_DIR/rabbitmq deadline=$((SECONDS + 120))
  while [ $SECONDS -lt $deadline ]; do
    # shellcheck disable=SC2046
    env $(_vs_rabbit_env) /usr/lib/rabbitmq/bin/rabbitmqctl -n $_VS_RABBIT_NODE -t 5 \
      await_startup >/dev/null 2>&1 && return 0
    # A broker that died (a port in use, say) is reported at once.
    if [ -s "$d/launcher.pid" ] && ! kill -0 "$(cat "$d/launcher.pid")" 2>/dev/null; then
      break
    fi
    sleep 1
  done
  _vs_log "rabbitmq did not start; see $d/stdout and $d/log"
  return 1
}

_vs_start_mysql() {
  local d=$VANTOR_SERVICES_DIR/mariadb
  rm -rf "$d" && mkdir -p "$d"
  mariadb-install-db --user=root --datadir="$d" --auth-root-authentication-method=normal \
    --skip-test-db >"$VANTOR_SERVICES_DIR/mariadb-install.log" 2>&1 || {
    _vs_log "mariadb-install-db failed; see $VANTOR_SERVICES_DIR/mariadb-install.log"
    return 1
  }
  setsid mariadbd --user=root --datadir="$d" --socket="$VANTOR_SERVICES_DIR/mariadb.sock" \
    --port="$VANTOR_MYSQL_PORT" --bind-address=127.0.0.1 --skip-name-resolve \
    --pid-file="$VANTOR_SERVICES_DIR/mariadb.pid" --log-error="$VANTOR_SERVICES_DIR/mariadb.err" \
    --skip-log-bin </dev/null >/dev/null 2>&1 &
  _VS_STARTED+=(mysql)
}

_vs_wait_mysql() {
  local i pw
  for i in $(seq 1 120); do
    _vs_mysql_up && break
    sleep 0.5
  done
  _vs_mysql_up || { _vs_log "mariadb did not start; see $VANTOR_SERVICES_DIR/mariadb.err"; return 1; }
  pw=$(_vs_password)
  mariadb --socket="$VANTOR_SERVICES_DIR/mariadb.sock" -uroot <<SQL
CREATE USER IF NOT EXISTS 'vantor'@'%' IDENTIFIED BY '$pw';
ALTER USER 'vantor'@'%' IDENTIFIED BY '$pw';
GRANT ALL PRIVILEGES ON *.* TO 'vantor'@'%' WITH GRANT OPTION;
CREATE DATABASE IF NOT EXISTS vantor_test CHARACTER SET utf8mb4;
SQL
}

_vs_start_pg() {
  local d=$VANTOR_SERVICES_DIR/pg
  rm -rf "$d" && mkdir -p "$d" && chown postgres:postgres "$d"
  # Trust only on the private socket (used here to create the user); TCP logins
  # check the password, so a wrong password fails as it would in production.
  su postgres -s /bin/sh -c "$_VS_PG_BIN/initdb -D $d/data -U postgres --auth-local=trust \
    --auth-host=scram-sha-256" >"$VANTOR_SERVICES_DIR/pg-initdb.log" 2>&1 || {
    _vs_log "initdb failed; see $VANTOR_SERVICES_DIR/pg-initdb.log"
    return 1
  }
  su postgres -s /bin/sh -c "$_VS_PG_BIN/pg_ctl -D $d/data -l $d/log \
    -o '-p $VANTOR_PG_PORT -k $d -c listen_addresses=127.0.0.1 -c max_connections=200' start" \
    >/dev/null 2>&1 || { _vs_log "postgres did not start; see $d/log"; return 1; }
  _VS_STARTED+=(pg)
}

_vs_wait_pg() {
  local d=$VANTOR_SERVICES_DIR/pg i pw
  for i in $(seq 1 120); do
    "$_VS_PG_BIN/pg_isready" -h "$d" -p "$VANTOR_PG_PORT" >/dev/null 2>&1 && break
    sleep 0.5
  done
  pw=$(_vs_password)
  su postgres -s /bin/sh -c "psql -q -h $d -p $VANTOR_PG_PORT -U postgres -d postgres -v ON_ERROR_STOP=1" <<SQL || return 1
DO \$\$ BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'vantor') THEN
    CREATE ROLE vantor LOGIN SUPERUSER;
  END IF;
END \$\$;
ALTER ROLE vantor PASSWORD '$pw';
SELECT 'CREATE DATABASE vantor_test OWNER vantor'
  WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = 'vantor_test') \gexec
SQL
}

_vs_exports() {
  local pw
  pw=$(_vs_password)
  cat <<EOF
export VANTOR_TEST_MYSQL_HOST=127.0.0.1
export VANTOR_TEST_MYSQL_PORT=$VANTOR_MYSQL_PORT
export VANTOR_TEST_MYSQL_USER=vantor
export VANTOR_TEST_MYSQL_PASSWORD=$pw
export VANTOR_TEST_MYSQL_DB=vantor_test
export VANTOR_TEST_PG_HOST=127.0.0.1
export VANTOR_TEST_PG_PORT=$VANTOR_PG_PORT
export VANTOR_TEST_PG_USER=vantor
export VANTOR_TEST_PG_PASSWORD=$pw
export VANTOR_TEST_PG_DB=vantor_test
export VANTOR_TEST_AMQP_URL=amqp://guest:guest@127.0.0.1:$VANTOR_AMQP_PORT/
EOF
}

# Starts the services that are not running yet, waits for all of them and
# exports their addresses. When one does not come up, stops what it started
# and returns non-zero.
services_start() {
  _vs_install || return 1
  mkdir -p "$VANTOR_SERVICES_DIR" && chmod 755 "$VANTOR_SERVICES_DIR"
  _vs_password >/dev/null
  # RabbitMQ first: it takes the longest to boot, the databases start meanwhile.
  if ! { { _vs_rabbit_up || _vs_start_rabbit; } &&
         { _vs_mysql_up || _vs_start_mysql; } &&
         { _vs_pg_up || _vs_start_pg; } &&
         _vs_wait_mysql && _vs_wait_pg && _vs_wait_rabbit; }; then
    services_stop
    return 1
  fi
  eval "$(_vs_exports)"
  export VANTOR_TEST_REQUIRE_SERVICES=1
  _vs_log "ready (${_VS_STARTED[*]:-already running}) in $VANTOR_SERVICES_DIR"
}

_vs_stop_one() {
  local d=$VANTOR_SERVICES_DIR pid
  case $1 in
    mysql)
      mariadb-admin --socket="$d/mariadb.sock" -uroot shutdown >/dev/null 2>&1 || true ;;
    pg)
      [ -d "$d/pg/data" ] && su postgres -s /bin/sh -c "$_VS_PG_BIN/pg_ctl -D $d/pg/data -m fast stop" \
        >/dev/null 2>&1 || true ;;
    rabbitmq)
      if [ -s "$d/rabbitmq/pid" ]; then
        pid=$(cat "$d/rabbitmq/pid")
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
      fi
      # The broker's own epmd listens on the private port; end it too.
      ERL_EPMD_ADDRESS=127.0.0.1 epmd -port "$VANTOR_EPMD_PORT" -kill >/dev/null 2>&1 || true ;;
  esac
}

# Stops what services_start started in this shell.
services_stop() {
  local s
  for s in "${_VS_STARTED[@]}"; do _vs_stop_one "$s"; done
  _VS_STARTED=()
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  case "${1:-}" in
    start) services_start ;;
    stop) for s in rabbitmq mysql pg; do _vs_stop_one "$s"; done ;;
    env)
      if [ ! -s "$VANTOR_SERVICES_DIR/password" ]; then
        echo "services: nothing started in $VANTOR_SERVICES_DIR; run $0 start" >&2
        exit 1
      fi
      _vs_exports ;;
    *) echo "usage: $0 start|stop|env" >&2; exit 2 ;;
  esac
fi
