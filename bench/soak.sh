#!/bin/bash
# Soak run: the node under steady query load and a steady stream of database
# changes with their events, for DURATION seconds; then every key the writer
# touched is asked of the node and compared with what the database holds.
#
#   bench/soak.sh                              # one hour, 100,000 sites, build/vantor
#   DURATION=300 bench/soak.sh                 # five-minute smoke run
#   DURATION=300 SITES=20000 NODE_BIN=build-x/vantor bench/soak.sh
#
# Knobs (env): DURATION(3600) SITES(100000) SEED(1) QPS(5000) INTERVAL(0.1, seconds between
# changes) RECACHE(60) SAMPLE_EVERY(10) SETTLE(2) HOT_SITES(300) NODE_BIN(build/vantor)
# NODE_PORT(5390) METRICS_PORT(9390) COLLECTOR_PORT(9391) AMQP_PORT(55682) AMQP_DIST_PORT(55683)
# EPMD_PORT(55684) SERVER_CPU(1) CLIENT_CPU(0) BENCH_WORK(/tmp/vantor-bench) KEEP_WORK(0).
# Results: $BENCH_WORK/soak/<stamp>/summary.md (see bench/README-soak.md).
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH=$ROOT/bench
PY=/usr/bin/python3
WORK=${BENCH_WORK:-${TMPDIR:-/tmp}/vantor-bench}
DURATION=${DURATION:-3600}
SITES=${SITES:-100000}
SEED=${SEED:-1}
QPS=${QPS:-5000}
INTERVAL=${INTERVAL:-0.1}
RECACHE=${RECACHE:-60}
SAMPLE_EVERY=${SAMPLE_EVERY:-10}
SETTLE=${SETTLE:-2}
HOT_SITES=${HOT_SITES:-300}
NODE_BIN=$(readlink -f "${NODE_BIN:-$ROOT/build/vantor}")
NODE_PORT=${NODE_PORT:-5390}
METRICS_PORT=${METRICS_PORT:-9390}
COLLECTOR_PORT=${COLLECTOR_PORT:-9391}
AMQP_PORT=${AMQP_PORT:-55682}
AMQP_DIST_PORT=${AMQP_DIST_PORT:-55683}
EPMD_PORT=${EPMD_PORT:-55684}
SERVER_CPU=${SERVER_CPU:-1}
CLIENT_CPU=${CLIENT_CPU:-0}
READY_TIMEOUT=${READY_TIMEOUT:-600}
KEEP_WORK=${KEEP_WORK:-0}

STAMP=$(date +%Y%m%d-%H%M%S)
OUT=${OUT:-$WORK/soak/$STAMP}
RUN=$WORK/soak/run-$STAMP-$$           # the node's working folder, database copy and broker state
DATA=$WORK/soak/data/s$SITES
METRICS=http://127.0.0.1:$METRICS_PORT/metrics
AMQP_URL=amqp://guest:guest@127.0.0.1:$AMQP_PORT/

log() { echo "[$(date +%H:%M:%S)] $*" >&2; }
die() { log "$*"; exit 1; }
note() { log "$*"; [ -d "$OUT" ] && echo "$*" >>"$OUT/notes.txt"; }   # also goes into summary.md

[ -x "$NODE_BIN" ] || die "not an executable: $NODE_BIN (build it: cmake --build build --target vantor)"

need_pkgs() {
    local missing=()
    command -v dnsperf >/dev/null || missing+=(dnsperf)
    $PY -c 'import dns.message' 2>/dev/null || missing+=(python3-dnspython)
    $PY -c 'import pika' 2>/dev/null || missing+=(python3-pika)
    [ -x /usr/lib/rabbitmq/bin/rabbitmq-server ] || missing+=(rabbitmq-server)
    if [ ${#missing[@]} -gt 0 ]; then
        log "installing: ${missing[*]}"
        apt-get update >/dev/null
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null ||
            die "could not install ${missing[*]}"
    fi
}

# ---------------------------------------------------------------- processes, stopped by PID
PIDS=()          # "name:pid" of every background process started here
start_bg() {     # name logfile command... -> LAST_PID
    local name=$1 logf=$2; shift 2
    "$@" >"$logf" 2>&1 &
    LAST_PID=$!
    PIDS+=("$name:$LAST_PID")
}
stop_pid() {     # pid [seconds before KILL]
    local pid=$1 wait=${2:-10} i
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
    kill -TERM "$pid" 2>/dev/null
    for i in $(seq 1 $((wait * 10))); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then log "pid $pid ignored TERM, sending KILL"; kill -KILL "$pid" 2>/dev/null; fi
    wait "$pid" 2>/dev/null
    return 0
}
stop_named() {   # name: stops that process if it is still listed
    local e rest=()
    for e in "${PIDS[@]}"; do
        if [ "${e%%:*}" = "$1" ]; then stop_pid "${e#*:}" 20; else rest+=("$e"); fi
    done
    PIDS=("${rest[@]}")
}

# ---------------------------------------------------------------- private broker
RMQ_DIR=$RUN/rabbitmq
RMQ_NODE=soakrmq@localhost
rmq_env() {
    export RABBITMQ_NODENAME=$RMQ_NODE RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 RABBITMQ_NODE_PORT=$AMQP_PORT \
        RABBITMQ_DIST_PORT=$AMQP_DIST_PORT ERL_EPMD_ADDRESS=127.0.0.1 ERL_EPMD_PORT=$EPMD_PORT \
        RABBITMQ_MNESIA_BASE=$RMQ_DIR/mnesia RABBITMQ_LOG_BASE=$RMQ_DIR/log RABBITMQ_PID_FILE=$RMQ_DIR/rabbit.pid \
        RABBITMQ_ENABLED_PLUGINS_FILE=$RMQ_DIR/enabled_plugins RABBITMQ_CONFIG_FILE=$RMQ_DIR/rabbitmq \
        RABBITMQ_ADVANCED_CONFIG_FILE=$RMQ_DIR/advanced.config HOME=$RMQ_DIR \
        RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
}
rmqctl() { ( rmq_env; timeout 60 /usr/lib/rabbitmq/bin/rabbitmqctl -n "$RMQ_NODE" --timeout 50 "$@" ); }
rabbit_start() {
    mkdir -p "$RMQ_DIR/mnesia" "$RMQ_DIR/log"
    echo "[]." >"$RMQ_DIR/enabled_plugins"
    echo "[]." >"$RMQ_DIR/advanced.config"
    printf 'listeners.tcp.default = 127.0.0.1:%s\nloopback_users.guest = true\n' "$AMQP_PORT" >"$RMQ_DIR/rabbitmq.conf"
    ( rmq_env; exec /usr/lib/rabbitmq/bin/rabbitmq-server ) >"$RMQ_DIR/log/stdout.log" 2>&1 &
    RMQ_PID=$!
    # bounded: returns when the broker takes AMQP clients, or fails after 120 s
    ( rmq_env; timeout 120 /usr/lib/rabbitmq/bin/rabbitmqctl --timeout 110 wait "$RMQ_DIR/rabbit.pid" ) >/dev/null 2>&1 ||
        { log "rabbitmq did not start, see $RMQ_DIR/log"; return 1; }
    log "rabbitmq up on 127.0.0.1:$AMQP_PORT (pid $RMQ_PID)"
}
rabbit_stop() {
    [ -n "${RMQ_PID:-}" ] || return 0
    rmqctl stop "$RMQ_DIR/rabbit.pid" >/dev/null 2>&1
    stop_pid "$RMQ_PID" 10
    # the epmd the broker started listens on the private port: end that one only
    ERL_EPMD_ADDRESS=127.0.0.1 epmd -port "$EPMD_PORT" -kill >/dev/null 2>&1 || true
    RMQ_PID=""
}
queue_messages() {   # messages ready + unacknowledged over all queues
    rmqctl list_queues -q name messages 2>/dev/null | awk '{n += $2} END {print n + 0}'
}

SUMMARY_DONE=0
write_summary() {
    [ "$SUMMARY_DONE" = 1 ] || [ ! -f "$OUT/env.json" ] && return 0
    SUMMARY_DONE=1
    $PY "$BENCH/soak.py" summary --dir "$OUT" >/dev/null && log "summary: $OUT/summary.md"
}
cleanup() {
    local i
    trap - EXIT INT TERM
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop_pid "${PIDS[$i]#*:}" 20; done
    PIDS=()
    rabbit_stop
    write_summary           # also for a run that ended early: what it has seen so far
    if [ "$KEEP_WORK" != 1 ] && [ -d "$RUN" ]; then rm -rf "$RUN"; fi
}
trap cleanup EXIT
trap 'note "interrupted"; exit 130' INT TERM

# ---------------------------------------------------------------- set-up
need_pkgs
mkdir -p "$OUT" "$RUN/node"
for p in "$NODE_PORT" "$METRICS_PORT" "$COLLECTOR_PORT" "$AMQP_PORT" "$AMQP_DIST_PORT"; do
    ss -Hltn "sport = :$p" | grep -q . && die "port $p is taken on this machine; set the matching *_PORT"
done
if [ ! -f "$DATA/manifest.json" ]; then
    log "generating $SITES sites into $DATA"
    nice $PY "$BENCH/gen_dataset.py" --sites "$SITES" --seed "$SEED" --forms AD --out "$DATA" >/dev/null ||
        die "data generation failed"
fi
cp "$DATA/node.sqlite" "$RUN/node/node.sqlite"
# The expression indexes the README recommends for event reads, which match
# names in any letter case: without them every event scans its table.
/usr/bin/python3 - "$RUN/node/node.sqlite" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executescript("""
CREATE INDEX IF NOT EXISTS i_site_lower_domain ON t_site (lower(f_domain));
CREATE INDEX IF NOT EXISTS i_origin_lower_name ON t_dns_record_origin (lower(f_name), f_site_id);
CREATE INDEX IF NOT EXISTS i_link_lower ON t_dns_record_link (lower(f_type), lower(f_name), lower(f_domain));
""")
db.close()
PY
cat >"$RUN/node/config.yaml" <<YAML
App:
  Addr: "127.0.0.1:$NODE_PORT"
  SnapshotPath: "$RUN/node/snapshot.bin"
  MetricsAddr: "127.0.0.1:$METRICS_PORT"
Log:
  Level: "info"
DB:
  DBType: "sqlite"
  DBName: "$RUN/node/node.sqlite"
  LogLevel: "silent"
rabbitMQ:
  Url: "$AMQP_URL"
  queueName: "soak_"
  ExchangeName: "dns.events"
  ExchangeType: "fanout"
Report:
  Host: "127.0.0.1:$COLLECTOR_PORT"
Record:
  SOA: ""
ReCacheInterval: $RECACHE
YAML
cat >"$OUT/env.json" <<JSON
{"node_bin": "$NODE_BIN", "node_version": "$("$NODE_BIN" -version 2>&1 | head -1 | tr -d '"\\')",
 "sites": $SITES, "duration": $DURATION, "qps": $QPS, "interval": $INTERVAL, "recache": $RECACHE,
 "settle": $SETTLE, "sample_every": $SAMPLE_EVERY, "hot_sites": $HOT_SITES, "seed": $SEED,
 "git": "$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null)", "started": "$STAMP"}
JSON
log "results in $OUT"

rabbit_start || exit 1
start_bg collector "$OUT/collector.log" taskset -c "$CLIENT_CPU" $PY "$BENCH/soak.py" collector \
    --port "$COLLECTOR_PORT" --out "$OUT/collector.json"
( cd "$RUN/node" && exec taskset -c "$SERVER_CPU" "$NODE_BIN" -conf "$RUN/node/config.yaml" ) >"$OUT/node.log" 2>&1 &
NODE_PID=$!
PIDS+=("node:$NODE_PID")
t0=$(date +%s)
until $PY -c "import urllib.request,sys; sys.exit(urllib.request.urlopen('http://127.0.0.1:$METRICS_PORT/readyz', timeout=2).status != 200)" 2>/dev/null; do
    kill -0 "$NODE_PID" 2>/dev/null || { note "the node stopped during its start, see node.log"; exit 1; }
    [ $(($(date +%s) - t0)) -lt "$READY_TIMEOUT" ] || { note "the node was not ready after ${READY_TIMEOUT}s"; exit 1; }
    sleep 0.5
done
log "node ready after $(($(date +%s) - t0)) s (pid $NODE_PID)"
cp "$RUN/node/config.yaml" "$OUT/config.yaml"
start_bg sampler "$OUT/sampler.log" taskset -c "$CLIENT_CPU" $PY "$BENCH/soak.py" sample \
    --pid "$NODE_PID" --metrics "$METRICS" --out "$OUT/samples.tsv" --every "$SAMPLE_EVERY"

# ---------------------------------------------------------------- the run
log "running for $DURATION s: $QPS qps, one change every $INTERVAL s"
start_bg dnsperf "$OUT/dnsperf.txt" taskset -c "$CLIENT_CPU" timeout $((DURATION + 60)) \
    dnsperf -s 127.0.0.1 -p "$NODE_PORT" -d "$DATA/queries/mix.txt" -t 2 -l "$DURATION" -c 2 -q 200 \
    -Q "$QPS" -S 60
DNSPERF_PID=$LAST_PID
start_bg writer "$OUT/writer.log" taskset -c "$CLIENT_CPU" timeout $((DURATION + 120)) \
    $PY "$BENCH/soak.py" writer --db "$RUN/node/node.sqlite" --amqp "$AMQP_URL" \
    --dns "127.0.0.1:$NODE_PORT" --metrics "$METRICS" --duration "$DURATION" --interval "$INTERVAL" \
    --out "$OUT" --seed "$SEED" --hot-sites "$HOT_SITES" --settle "$SETTLE"
WRITER_PID=$LAST_PID
wait "$WRITER_PID"; rc=$?
[ $rc = 0 ] || note "the writer ended with status $rc, see writer.log"
wait "$DNSPERF_PID"
kill -0 "$NODE_PID" 2>/dev/null || { note "the node stopped during the run, see node.log"; exit 1; }

# ---------------------------------------------------------------- drain, compare, rebuild, compare
PUBLISHED=$($PY -c "import json; print(json.load(open('$OUT/writer.json'))['published'])" 2>/dev/null || echo 0)
log "writer done: $PUBLISHED events published; waiting for the node to take them"
taskset -c "$CLIENT_CPU" $PY "$BENCH/soak.py" drain --metrics "$METRICS" --published "$PUBLISHED" --timeout 180 ||
    note "the node had not taken every event after 180 s"
for i in $(seq 1 60); do [ "$(queue_messages)" = 0 ] && break; sleep 1; done
left=$(queue_messages)
[ "$left" = 0 ] || note "the node's queue still held $left messages when the comparison began"
DRAINED=$(date +%s)
[ -f "$OUT/touched.json" ] || { note "the writer wrote no touched.json: nothing to compare"; exit 1; }
taskset -c "$CLIENT_CPU" $PY "$BENCH/soak.py" check --db "$RUN/node/node.sqlite" --dns "127.0.0.1:$NODE_PORT" \
    --touched "$OUT/touched.json" --out "$OUT/check_events.json" --label events --metrics "$METRICS" >&2
log "waiting for a rebuild that starts after the queue drained"
taskset -c "$CLIENT_CPU" $PY "$BENCH/soak.py" rebuild-wait --metrics "$METRICS" --after "$DRAINED" \
    --timeout $((2 * RECACHE + 300)) >&2 || note "no rebuild started and completed after the drain"
taskset -c "$CLIENT_CPU" $PY "$BENCH/soak.py" check --db "$RUN/node/node.sqlite" --dns "127.0.0.1:$NODE_PORT" \
    --touched "$OUT/touched.json" --out "$OUT/check_final.json" --label final --metrics "$METRICS" >&2

# two more samples after the last rebuild (memory settles a little after a swap), then stop by PID
sleep $((2 * ${SAMPLE_EVERY%.*} + 1))
stop_named sampler     # it takes a last sample on its way out
stop_named node
stop_named collector
rabbit_stop
write_summary
cat "$OUT/summary.md"
