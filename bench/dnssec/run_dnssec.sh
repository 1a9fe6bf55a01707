#!/bin/bash
# DNSSEC on one core: our node signing online against Knot DNS signing its zones itself, with the
# shared loopback harness's rules (one core per server with every thread on it, dnsperf on its own
# core, fixed-rate CPU shares beside saturation runs, medians of interleaved rounds).
#
#   bench/dnssec/run_dnssec.sh build-h/vantor                  # S = 2000 and 100000, ECDSA P-256
#   ALG=ed25519 bench/dnssec/run_dnssec.sh build-h/vantor      # the same with Ed25519 keys
#   SERVERS=knot SIZES=2000 FILES=mix REPEATS=1 DURATION=3 bench/dnssec/run_dnssec.sh   # Knot only
#
# Servers (each started alone and timed, then all up together, pinned to SERVER_CPU):
#   knot           Knot with dnssec-signing on (policy: ALG, one CSK, NSEC), 127.0.0.1:KNOT_PORT;
#                  keys (KASP db, PEM keystore) in its run folder data/s<S>/run/knot-dnssec
#   knot-unsigned  the same zones unsigned, only started and timed first (load and RSS)
#   node           NODE_BIN with a dnssec section (a fresh ALG key, cacheMB default), port NODE_PORT,
#                  metrics on METRICS_PORT
#   node-off       NODE_BIN without the dnssec section, port NODE_OFF_PORT
#   node-base      BASE_BIN (when set: a build without DNSSEC support), no dnssec section,
#                  port NODE_BASE_PORT
#   node-small     as node with cacheMB SMALL_CACHE_MB, port NODE_SMALL_PORT, metrics on
#                  METRICS_SMALL_PORT; only at the sizes in SMALL_CACHE_SIZES
# Queries with the DO bit (dnsperf -D) go to knot, node and node-small; queries without DO to node,
# node-off, node-base and knot. Before recording, each DO server gets WARM_PASSES full passes of every file
# with DO (fills the node's signature cache); the node's signature counters are read from
# /metrics after the warm-up and after the runs.
#
# Env: SIZES("2000 100000") SERVERS("knot-unsigned knot node node-off node-small") ALG(p256|ed25519)
# DO(1) PLAIN(1) FILES DURATION(10) REPEATS(3) WARMUP(2) WARM_PASSES(3) CLIENTS(4) OUTSTANDING(200)
# TIMEOUT(2) RATES(50000) LAT_QPS(10000) LAT_DURATION(5) SERVER_CPU(7) CLIENT_CPU(6) SEED(1)
# QUERIES(100000) BASE_BIN KNOT_PORT(5301) NODE_PORT(5300) NODE_OFF_PORT(5302) NODE_SMALL_PORT(5303)
# NODE_BASE_PORT(5306)
# METRICS_PORT(5304) METRICS_SMALL_PORT(5305) SMALL_CACHE_MB(16) SMALL_CACHE_SIZES(100000)
# REQUIRE_SIGNED(1: the node counts as ready only once it answers signed) NODE_EXTRA_YAML OUT.
# Results: $BENCH_WORK/results/dnssec-<ALG>-<stamp>/ (env.txt results.tsv startup.tsv
# dnssec_counters.tsv answers_check.txt summary.md raw/).
set -u
BENCH=$(cd "$(dirname "$0")" && pwd)
. "$BENCH/lib.sh"
. "$BENCH/rabbit.sh"

NODE_BIN=${1:-${NODE_BIN:-}}
[ -n "$NODE_BIN" ] && { NODE_BIN=$(readlink -f "$NODE_BIN"); [ -x "$NODE_BIN" ] || { echo "not an executable: $1" >&2; exit 2; }; }
knot_alg "$ALG" >/dev/null || exit 2
SIZES=${SIZES:-"2000 100000"}
BASE_BIN=${BASE_BIN:+$(readlink -f "$BASE_BIN")}
SERVERS=${SERVERS:-"knot-unsigned knot node node-off${BASE_BIN:+ node-base} node-small"}
DO=${DO:-1}
PLAIN=${PLAIN:-1}
SEED=${SEED:-1}
QUERIES=${QUERIES:-100000}
NODE_OFF_PORT=${NODE_OFF_PORT:-5302}
NODE_SMALL_PORT=${NODE_SMALL_PORT:-5303}
NODE_BASE_PORT=${NODE_BASE_PORT:-5306}
METRICS_PORT=${METRICS_PORT:-5304}
METRICS_SMALL_PORT=${METRICS_SMALL_PORT:-5305}
SMALL_CACHE_MB=${SMALL_CACHE_MB:-16}
SMALL_CACHE_SIZES=${SMALL_CACHE_SIZES:-100000}
REQUIRE_SIGNED=${REQUIRE_SIGNED:-1}
OUT=${OUT:-$WORK/results/dnssec-$ALG-$(date +%Y%m%d-%H%M%S)}
RAW=$OUT/raw
RESULTS=$OUT/results.tsv
STARTUP=$OUT/startup.tsv
COUNTERS=$OUT/dnssec_counters.tsv
mkdir -p "$RAW"
case " $SERVERS " in *" node"*) [ -n "$NODE_BIN" ] || { echo "SERVERS names the node: give its binary" >&2; exit 2; } ;; esac
case " $SERVERS " in *" node-base "*) [ -x "$BASE_BIN" ] || { echo "node-base needs BASE_BIN" >&2; exit 2; } ;; esac

printf 'server\tsites\tfile\trun\tqps\tavg_latency_s\tlost\tserver_cpu_pct\trcodes\tp50_ms\tp99_ms\n' >"$RESULTS"
printf 'server\tsites\tload_s\tcpu_s\trss_kb\tpss_kb\tprocs\tthreads\n' >"$STARTUP"
printf 'server\tsites\tstage\thit\tmiss\n' >"$COUNTERS"

need_pkgs
T_ALL=$(date +%s)
{
    echo "date: $(date -Is)"; echo "host: $(uname -r), $(nproc) cpus"
    grep -m1 'model name' /proc/cpuinfo
    dpkg-query -W -f '${Package} ${Version}\n' dnsperf knot openssl 2>/dev/null
    echo "algorithm: $ALG (knot policy $(knot_alg "$ALG"), single-type-signing on, nsec3 off)"
    echo "dnsperf: taskset -c $CLIENT_CPU dnsperf -l $DURATION -c $CLIENTS -q $OUTSTANDING -t $TIMEOUT, -D for the +do files (warm-up: ${WARM_PASSES} full pass(es) -n with DO, ${WARMUP}s without); fixed rates: $RATES qps; latency run: -c 1 -q 100 -Q $LAT_QPS -l $LAT_DURATION -v"
    echo "server: taskset -c $SERVER_CPU, every thread (pin_server/check_affinity); knot udp-workers=1 tcp-workers=1 background-workers=1"
    echo "repeats: $REPEATS; servers: $SERVERS; sizes: $SIZES; do: $DO; plain: $PLAIN"
    if [ -n "$NODE_BIN" ]; then
        echo "node: $NODE_BIN (worker threads: node default), dnssec keyFiles: a fresh $ALG key; node-small: cacheMB $SMALL_CACHE_MB at S in {$SMALL_CACHE_SIZES}"
        echo "node source: $(git -C "$BENCH" log -1 --format='%h %s' 2>/dev/null)"
        [ -n "$BASE_BIN" ] && echo "node-base: $BASE_BIN"
    fi
    echo "loadavg at start: $(cat /proc/loadavg)"
    echo "busiest processes on this machine at start:"; ps -eo pid,psr,pcpu,comm --sort=-pcpu | head -6
} >"$OUT/env.txt"

CUR_PID=""
declare -A PIDS PORTS
stop_all() { local k; for k in "${!PIDS[@]}"; do stop_pid "${PIDS[$k]}"; unset "PIDS[$k]"; done; }
cleanup() { stop_all; [ -n "$CUR_PID" ] && stop_pid "$CUR_PID"; CUR_PID=""; rabbit_stop; }
trap 'cleanup' EXIT
trap 'exit 130' INT TERM

port_of() {  # server
    case $1 in
    knot | knot-unsigned) echo "$KNOT_PORT" ;;
    node) echo "$NODE_PORT" ;;
    node-off) echo "$NODE_OFF_PORT" ;;
    node-base) echo "$NODE_BASE_PORT" ;;
    node-small) echo "$NODE_SMALL_PORT" ;;
    esac
}
metrics_of() { case $1 in node) echo "$METRICS_PORT" ;; node-small) echo "$METRICS_SMALL_PORT" ;; esac; }
manifest() { $PY -c "import json;m=json.load(open('$1/manifest.json'));print($2)"; }

start_server() {  # server datadir -> sets CUR_PID, START_T0
    local s=$1 d=$2 run=$2/run/$1 key="" cache="" bin=$NODE_BIN
    START_T0=$($PY -c 'import time;print(time.time())')
    rm -rf "$run"; mkdir -p "$run"
    case $s in
    knot | knot-unsigned)
        mkdir -p "$run/db" "$run/keys"
        knot_yaml "$d" "$run" "$KNOT_PORT" "$([ "$s" = knot ] && echo 1 || echo 0)" >"$run/knot.conf"
        head -40 "$run/knot.conf" >"$RAW/${s}_config_s$S.conf"
        taskset -c "$SERVER_CPU" knotd -c "$run/knot.conf" >"$RAW/${s}_s$S.log" 2>&1 &
        ;;
    node*)
        case $s in node-off) ;; node-base) bin=$BASE_BIN ;; *) key=$run/k.pem; node_key "$key" ;; esac
        [ "$s" = node-small ] && cache=$SMALL_CACHE_MB
        node_yaml "$d/node.sqlite" "$(port_of "$s")" "bench-$s" "$(metrics_of "$s")" "$key" "$cache" >"$run/config.yaml"
        cp "$run/config.yaml" "$RAW/${s}_config_s$S.yaml"
        ( cd "$run" && exec taskset -c "$SERVER_CPU" "$bin" -conf "$run/config.yaml" ) >"$RAW/${s}_s$S.log" 2>&1 &
        ;;
    esac
    CUR_PID=$!
}

# shellcheck disable=SC2086  # PROBES: one argument per name
# readiness: Knot has loaded (signed) every zone; the node answers the probes (signed, unless
# REQUIRE_SIGNED=0 or it is node-off)
wait_server() {  # server datadir
    local s=$1 d=$2 port; port=$(port_of "$s")
    case $s in
    knot) wait_knot "$port" "$CUR_PID" "$d/run/$s/knot.sock" "$NZONES" 1 "$START_T0" $PROBES ;;
    knot-unsigned) wait_knot "$port" "$CUR_PID" "$d/run/$s/knot.sock" "$NZONES" 0 "$START_T0" $PROBES ;;
    node-off | node-base) wait_ready "$port" "$CUR_PID" 0 "$START_T0" $PROBES ;;
    node*) wait_ready "$port" "$CUR_PID" "$REQUIRE_SIGNED" "$START_T0" $PROBES ;;
    esac
}

record_counters() {  # server sites stage
    local m; m=$(metrics_of "$1"); [ -n "$m" ] || return 0
    node_dnssec_metrics "$m" >"$RAW/metrics_$1_s$2_$3.txt"
    local hit miss
    hit=$(awk '/^vantor_dnssec_signatures_total\{.*result="hit"/{print $NF}' "$RAW/metrics_$1_s$2_$3.txt")
    miss=$(awk '/^vantor_dnssec_signatures_total\{.*result="miss"/{print $NF}' "$RAW/metrics_$1_s$2_$3.txt")
    printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "${hit:-NA}" "${miss:-NA}" >>"$COUNTERS"
}

in_list() { case " $2 " in *" $1 "*) return 0 ;; esac; return 1; }

if [ -n "$NODE_BIN" ]; then
    for p in 5672 "$NODE_PORT" "$NODE_OFF_PORT" "$NODE_SMALL_PORT" "$NODE_BASE_PORT" "$METRICS_PORT" "$METRICS_SMALL_PORT"; do
        port_free "$p" || { echo "port $p is taken" >&2; exit 2; }
    done
    rm -rf "$RMQ_DIR/mnesia"
    rabbit_start || exit 1
    echo "rabbitmq start seconds: $RMQ_START_S" >"$OUT/rabbitmq.txt"
fi
port_free "$KNOT_PORT" || { echo "port $KNOT_PORT is taken" >&2; exit 2; }

for S in $SIZES; do
    D=$WORK/data/s$S
    if [ ! -f "$D/manifest.json" ]; then
        log "generating dataset S=$S"
        $PY "$BENCH/../gen_dataset.py" --sites "$S" --seed "$SEED" --queries "$QUERIES" --out "$D" >"$RAW/gen_s$S.json"
    fi
    PROBES=$(manifest "$D" "' '.join(m['probes'])")
    NZONES=$(manifest "$D" "m['enabled_sites']")
    active=""
    for s in $SERVERS; do
        [ "$s" = node-small ] && ! in_list "$S" "$SMALL_CACHE_SIZES" && continue
        log "starting $s S=$S on 127.0.0.1:$(port_of "$s")"
        start_server "$s" "$D"
        if ! load=$(wait_server "$s" "$D"); then
            log "$s did not become ready; see $RAW/${s}_s$S.log"
            printf '%s\t%s\tFAILED\t\t\t\t\t\n' "$s" "$S" >>"$STARTUP"
            stop_pid "$CUR_PID"; CUR_PID=""; continue
        fi
        cpu_s=$($PY -c "print('%.1f'%($(cpu_ticks "$CUR_PID")/$(getconf CLK_TCK)))")
        read -r rss pss np th < <(mem_of "$CUR_PID")
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$s@loaded" "$S" "$load" "$cpu_s" "$rss" "$pss" "$np" "$th" >>"$STARTUP"
        log "$s ready after ${load}s (${cpu_s} CPU s), rss ${rss} kB"
        if [ "$s" = knot-unsigned ]; then stop_pid "$CUR_PID"; CUR_PID=""; continue; fi
        PIDS[$s]=$CUR_PID; PORTS[$s]=$(port_of "$s"); CUR_PID=""
        pin_server "${PIDS[$s]}"
        check_affinity "$s" "${PIDS[$s]}" || { log "$s runs threads outside SERVER_CPU: stopping, the comparison would be unfair"; exit 3; }
        active="$active $s"
    done
    do_set="" plain_set=""
    if [ "$DO" = 1 ]; then for s in node node-small knot; do in_list "$s" "$active" && do_set="$do_set $s"; done; fi
    if [ "$PLAIN" = 1 ]; then for s in node node-off node-base knot; do in_list "$s" "$active" && plain_set="$plain_set $s"; done; fi
    for s in $do_set; do dump_answers "$s" "$S" "${PORTS[$s]}" "$D/queries" 1; done
    for s in $plain_set; do dump_answers "$s" "$S" "${PORTS[$s]}" "$D/queries" 0; done

    # warm-up with DO: full passes of every file, so the signature cache holds what the runs ask
    for f in $FILES; do
        for s in $do_set; do
            t0=$(date +%s.%N)
            taskset -c "$CLIENT_CPU" timeout 600 dnsperf -s 127.0.0.1 -p "${PORTS[$s]}" -d "$D/queries/$f.txt" -t "$TIMEOUT" \
                -D -n "$WARM_PASSES" -l 550 -c "$CLIENTS" -q "$OUTSTANDING" >"$RAW/warm_${s}_s${S}_${f}+do.txt" 2>&1
            log "warm-up $s S=$S $f+do: $(awk '/Queries completed:/{print $3}' "$RAW/warm_${s}_s${S}_${f}+do.txt") answers in $(since "$t0") s"
        done
    done
    for s in $do_set; do record_counters "$s" "$S" warm; done

    # saturation, DO: for each file, every round runs every DO server in turn
    for f in $FILES; do
        for r in $(seq 1 "$REPEATS"); do
            for s in $do_set; do
                dnsperf_run "$s" "$S" "$f+do" "$r" "${PORTS[$s]}" "${PIDS[$s]}" "$D/queries/$f.txt" -D -l "$DURATION" -c "$CLIENTS" -q "$OUTSTANDING"
            done
        done
    done
    # saturation without DO: node with DNSSEC on, node without it, Knot (the signed instance)
    for f in $FILES; do
        for s in $plain_set; do
            taskset -c "$CLIENT_CPU" timeout $((WARMUP + 20)) dnsperf -s 127.0.0.1 -p "${PORTS[$s]}" -d "$D/queries/$f.txt" \
                -t "$TIMEOUT" -l "$WARMUP" -c "$CLIENTS" -q "$OUTSTANDING" >/dev/null 2>&1
        done
        for r in $(seq 1 "$REPEATS"); do
            for s in $plain_set; do
                dnsperf_run "$s" "$S" "$f" "$r" "${PORTS[$s]}" "${PIDS[$s]}" "$D/queries/$f.txt" -l "$DURATION" -c "$CLIENTS" -q "$OUTSTANDING"
            done
        done
    done
    # the same offered load for every server: its CPU share is the fairest efficiency figure
    for rate in $RATES; do
        for f in $FILES; do
            for r in $(seq 1 "$REPEATS"); do
                for s in $do_set; do
                    dnsperf_run "$s" "$S" "$f+do@${rate}qps" "$r" "${PORTS[$s]}" "${PIDS[$s]}" "$D/queries/$f.txt" -D -l "$DURATION" -c "$CLIENTS" -q "$OUTSTANDING" -Q "$rate"
                done
                for s in $plain_set; do
                    dnsperf_run "$s" "$S" "$f@${rate}qps" "$r" "${PORTS[$s]}" "${PIDS[$s]}" "$D/queries/$f.txt" -l "$DURATION" -c "$CLIENTS" -q "$OUTSTANDING" -Q "$rate"
                done
            done
        done
    done
    for s in $active; do
        check_affinity "$s" "${PIDS[$s]}" || { log "$s moved threads outside SERVER_CPU during the run: results void"; exit 3; }
    done
    for r in $(seq 1 "$REPEATS"); do
        for s in $do_set; do
            dnsperf_run "$s" "$S" "mix+do@${LAT_QPS}qps" "$r" "${PORTS[$s]}" "${PIDS[$s]}" "$D/queries/mix.txt" -D -l "$LAT_DURATION" -c 1 -q 100 -Q "$LAT_QPS" -v
        done
        for s in $plain_set; do
            dnsperf_run "$s" "$S" "mix@${LAT_QPS}qps" "$r" "${PORTS[$s]}" "${PIDS[$s]}" "$D/queries/mix.txt" -l "$LAT_DURATION" -c 1 -q 100 -Q "$LAT_QPS" -v
        done
    done
    for s in $do_set; do record_counters "$s" "$S" after; done
    for s in $active; do
        read -r rss pss np th < <(mem_of "${PIDS[$s]}")
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$s@after" "$S" "-" "-" "$rss" "$pss" "$np" "$th" >>"$STARTUP"
    done
    stop_all
done

# ---------- answer comparison: first 40 queries of each file ----------
# The node answers one record of a set per question (its load balancing), so besides the records
# the owner names and types are compared, which that choice leaves alone.
names_types() { awk '{print $1, $4}' "$1" | sort -u; }
{
    for S in $SIZES; do for f in $FILES; do
        for tag in "$f" "$f+do"; do
            ref=""
            for s in node node-off node-base node-small knot; do
                a=$RAW/answers_${s}_s${S}_${tag}.txt
                [ -f "$a" ] || continue
                counts=""; [ -f "$a.full" ] && counts=" [$(do_counts "$a.full")]"
                if [ -z "$ref" ]; then ref=$a; echo "S=$S $tag: $s $(wc -l <"$a") RRs (reference)$counts"; continue; fi
                if diff -q "$ref" "$a" >/dev/null; then
                    echo "S=$S $tag: $s identical$counts"
                elif diff -q <(names_types "$ref") <(names_types "$a") >/dev/null; then
                    echo "S=$S $tag: $s same names and types, records differ ($(diff "$ref" "$a" | grep -c '^[<>]') lines)$counts"
                else
                    echo "S=$S $tag: $s DIFFERS in names or types ($(diff <(names_types "$ref") <(names_types "$a") | grep -c '^[<>]') lines)$counts"
                fi
            done
        done
    done; done
} >"$OUT/answers_check.txt"

echo "total_seconds: $(( $(date +%s) - T_ALL ))" >>"$OUT/env.txt"
RATES="$RATES" LAT_QPS="$LAT_QPS" $PY "$BENCH/summarize.py" "$OUT" | tee "$OUT/summary.md"
