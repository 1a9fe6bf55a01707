#!/usr/bin/env bash
# The run command: a demo node on 127.0.0.1:5353.
#
# Installs what is needed, builds the Release binary in build/, creates a demo
# SQLite database in .work/, starts a private RabbitMQ broker in a temporary
# folder, copies configs/config.yaml to .work/config.yaml (the tracked file is
# never changed), starts the node and prints what to try. Ctrl-C stops the
# node and the broker and removes the broker's folder.
#
# Settings (environment): VANTOR_DEMO_ADDR (127.0.0.1:5353),
# VANTOR_DEMO_AMQP_PORT (5672), VANTOR_DEMO_LOG_LEVEL (info).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
WORK=$ROOT/.work
ADDR=${VANTOR_DEMO_ADDR:-127.0.0.1:5353}
AMQP_PORT=${VANTOR_DEMO_AMQP_PORT:-5672}
LOG_LEVEL=${VANTOR_DEMO_LOG_LEVEL:-info}
DIST_PORT=$((AMQP_PORT + 20000))
EPMD_PORT=$((AMQP_PORT + 20001))
RABBIT_NODE=vantordemo@localhost

say() { printf '\033[1m==> %s\033[0m\n' "$*" 2>/dev/null || true; }

say "installing packages (skipped when present)"
./scripts/install-deps.sh

say "building (Release, build/)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_BUILD_BENCH=OFF >/dev/null
cmake --build build --target vantor vantor-event -j "${JOBS:-2}"

mkdir -p "$WORK"
say "demo database: $WORK/vantor.db"
rm -f "$WORK/vantor.db"
sqlite3 "$WORK/vantor.db" <tests/testdata/sqlite.sql
sqlite3 "$WORK/vantor.db" <scripts/demo-data.sql

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
if port_busy "$AMQP_PORT"; then
  echo "port $AMQP_PORT is in use; choose another: VANTOR_DEMO_AMQP_PORT=5679 $0" >&2
  exit 1
fi
if port_busy "${ADDR##*:}"; then
  echo "port ${ADDR##*:} is in use; choose another: VANTOR_DEMO_ADDR=127.0.0.1:5354 $0" >&2
  exit 1
fi

RABBIT_DIR=$(mktemp -d /tmp/vantor-demo-rabbitmq.XXXXXX)
NODE_PID=""
rabbit_env() {
  echo RABBITMQ_NODENAME=$RABBIT_NODE RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 \
    RABBITMQ_NODE_PORT="$AMQP_PORT" RABBITMQ_DIST_PORT="$DIST_PORT" \
    ERL_EPMD_ADDRESS=127.0.0.1 ERL_EPMD_PORT="$EPMD_PORT" \
    RABBITMQ_MNESIA_BASE="$RABBIT_DIR/mnesia" RABBITMQ_LOG_BASE="$RABBIT_DIR/log" \
    RABBITMQ_PID_FILE="$RABBIT_DIR/pid" RABBITMQ_ENABLED_PLUGINS_FILE="$RABBIT_DIR/enabled_plugins" \
    RABBITMQ_CONFIG_FILE="$RABBIT_DIR/rabbitmq" HOME="$RABBIT_DIR"
}
cleanup() {
  trap - EXIT INT TERM
  # Finish even when the terminal or a pipe reading our output is gone.
  trap '' PIPE
  set +e
  if [ -n "$NODE_PID" ] && kill -0 "$NODE_PID" 2>/dev/null; then
    say "stopping the node"
    kill -TERM "$NODE_PID" 2>/dev/null || true
    wait "$NODE_PID" 2>/dev/null || true
  fi
  if [ -s "$RABBIT_DIR/pid" ]; then
    say "stopping the broker"
    local pid
    pid=$(cat "$RABBIT_DIR/pid")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
  fi
  ERL_EPMD_ADDRESS=127.0.0.1 epmd -port "$EPMD_PORT" -kill >/dev/null 2>&1 || true
  rm -rf "$RABBIT_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "starting RabbitMQ on 127.0.0.1:$AMQP_PORT (folder $RABBIT_DIR, 15 s or so)"
echo '[].' >"$RABBIT_DIR/enabled_plugins"
echo 'loopback_users = none' >"$RABBIT_DIR/rabbitmq.conf"
# shellcheck disable=SC2046
env $(rabbit_env) setsid /usr/lib/rabbitmq/bin/rabbitmq-server >"$RABBIT_DIR/stdout" 2>&1 </dev/null &
RABBIT_PID=$!
# await_startup gives up at once while the node is not yet known to epmd, so
# ask again until it answers, for two minutes at most.
rabbit_up=""
for _ in $(seq 1 60); do
  # shellcheck disable=SC2046
  if env $(rabbit_env) /usr/lib/rabbitmq/bin/rabbitmqctl -n $RABBIT_NODE await_startup \
      >/dev/null 2>&1; then
    rabbit_up=1
    break
  fi
  kill -0 "$RABBIT_PID" 2>/dev/null || break
  sleep 2
done
if [ -z "$rabbit_up" ]; then
  echo "RabbitMQ did not start; its output:" >&2
  tail -n 20 "$RABBIT_DIR/stdout" >&2
  exit 1
fi

say "configuration: $WORK/config.yaml (a copy of configs/config.yaml)"
cp configs/config.yaml "$WORK/config.yaml"
sed -i \
  -e "s|^\(  addr:\).*|\1 \"$ADDR\"|" \
  -e "s|^\(  level:\).*|\1 $LOG_LEVEL|" \
  -e "s|^\(  dbName:\).*|\1 $WORK/vantor.db|" \
  -e "s|^\(  url:\).*|\1 amqp://guest:guest@127.0.0.1:$AMQP_PORT/|" \
  "$WORK/config.yaml"

say "starting the node on $ADDR (log: $WORK/vantor.log)"
(cd "$WORK" && exec "$ROOT/build/vantor" -conf "$WORK/config.yaml") >"$WORK/vantor.log" 2>&1 &
NODE_PID=$!
for _ in $(seq 1 100); do
  grep -q "udp server start" "$WORK/vantor.log" 2>/dev/null && break
  kill -0 "$NODE_PID" 2>/dev/null || break
  sleep 0.2
done
if ! grep -q "udp server start" "$WORK/vantor.log"; then
  echo "the node did not start; its output:" >&2
  cat "$WORK/vantor.log" >&2
  exit 1
fi

HOST=${ADDR%:*}
PORT=${ADDR##*:}
cat <<EOF

The node answers on $ADDR. Try, in another terminal:

  dig @$HOST -p $PORT www.example.com A +short        # round robin: run it a few times
  dig @$HOST -p $PORT alias.example.com A             # CNAME chain alias -> blog -> www
  dig @$HOST -p $PORT anything.example.com A +short   # wildcard *.example.com
  dig @$HOST -p $PORT example.com MX
  dig @$HOST -p $PORT example.com AAAA +tcp           # TCP works too
  dig @$HOST -p $PORT example.com TXT
  dig @$HOST -p $PORT example.com NS
  dig @$HOST -p $PORT example.com SOA
  dig @$HOST -p $PORT example.com CAA
  dig @$HOST -p $PORT _sip._tcp.example.com SRV
  dig @$HOST -p $PORT edge.example.com A +short       # a link record
  dig @$HOST -p $PORT www.example.org A               # disabled site: REFUSED

Change a record and announce it with a change event:

  sqlite3 $WORK/vantor.db "UPDATE t_dns_record_origin SET f_content='192.0.2.77' WHERE f_id=101"
  $ROOT/build/vantor-event -conf $WORK/config.yaml record-set A @ example.com
  dig @$HOST -p $PORT example.com A +short            # now 192.0.2.77

  $ROOT/build/vantor-event -conf $WORK/config.yaml site-disable example.net
  $ROOT/build/vantor-event -conf $WORK/config.yaml site-enable example.net

The node's log follows; Ctrl-C stops the node and the broker.

EOF
tail -n +1 -f "$WORK/vantor.log" --pid="$NODE_PID" &
wait "$NODE_PID" || true
NODE_PID=""
