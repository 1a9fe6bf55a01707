#!/bin/bash
# The node's AF_XDP path against its kernel path and Knot's kernel path, across the veth pair of
# capacity_xdp.sh (receive work on the server's core: see that script), with the shared harness's
# data set, Knot configuration and fairness rules.
#
#   bench/xdp/run_xdp.sh KERNEL_BIN [XDP_BIN]       # XDP_BIN: a build with the AF_XDP listener
#   PHASES="fixed lossfree" bench/xdp/run_xdp.sh build-h/vantor
#
# Servers (SERVERS, default "node-k node-x knot"; node-x only with XDP_BIN):
#   node-k  KERNEL_BIN, App.Addr 10.99.0.1:5300 (no XDP key), metrics 127.0.0.1:5307
#   node-x  XDP_BIN, App.Addr 10.99.0.1:5302, App.XDPInterface vsrv (App.XDPQueues = workers),
#           metrics 127.0.0.1:5308. Started for its turn and stopped after it: an XDP program on
#           vsrv would sit in front of the other servers' packets too.
#   knot    knotd with the generator's knot.conf, listening on 10.99.0.1@5301, udp-workers = workers
# Phases (PHASES, default "fixed lossfree workers identity"):
#   fixed     one core each (server CPU 1, generator CPU 0), `blast -r` at each of RATES for DURATION
#             s, REPEATS rounds, each round every server in turn (all its rates in its turn)
#   lossfree  per server: the highest offered rate with loss under LOSS_PCT (0.1) %: steps of
#             LF_STEP from LF_START, then bisection down to LF_RES, then REPEATS confirmation runs
#             at the rate found (median loss must stay under LOSS_PCT, else one LF_RES lower);
#             when one generator core cannot offer a step (LF_GEN2=1), a second one (CPU 3) joins
#   identity  node-x up, bench/xdp/identity.py: its XDP path's answers against its kernel path's
#   workers   saturation (open-loop flood, no -r) answered rate and CPU per answer:
#             one-core        1 queue, server CPU 1, generator CPU 0 (1 worker)
#             shared-2        2 queues, servers on CPUs 0,1, one generator on CPUs 0,1 under nice -n 19
#             own-gen-1/-2    1 / 2 queues, servers on CPU 1 / CPUs 1,2, two generators on CPUs 0 and 3
# Env: SITES(2000) RATES("100000 200000 300000") REPEATS(3) DURATION(8) WARMUP(2) LF_START(100000)
#   LF_STEP(50000) LF_MAX(600000) LF_RES(10000) LF_DURATION(5) LOSS_PCT(0.1) SAT_DURATION(5)
#   WORKER_CONFIGS("one-core shared-2 own-gen-1 own-gen-2") LF_CONFIGS(one-core; the loss-free
#   search in each of these layouts, LF_START and LF_STEP times the worker count) XDP_EXTRA_YAML OUT.
# Results: $BENCH_WORK/results/xdp-<stamp>/: commands.txt env.txt results.tsv lossfree.tsv
#   summary.md raw/ (every measure line, server logs and configs, /metrics of the XDP node).
set -u
# before lib.sh, whose defaults for these suit dnsperf runs
RATES=${RATES:-"100000 200000 300000"}
DURATION=${DURATION:-8}
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/common.sh"

KERNEL_BIN=$(readlink -f "${1:?usage: $0 KERNEL_BIN [XDP_BIN]}")
XDP_BIN=${2:+$(readlink -f "$2")}
[ -x "$KERNEL_BIN" ] || { echo "not an executable: $1" >&2; exit 2; }
[ -z "$XDP_BIN" ] || [ -x "$XDP_BIN" ] || { echo "not an executable: $2" >&2; exit 2; }
SITES=${SITES:-2000}
SERVERS=${SERVERS:-"node-k${XDP_BIN:+ node-x} knot"}
[ -z "$XDP_BIN" ] && SERVERS=${SERVERS//node-x/}
PHASES=${PHASES:-"fixed lossfree workers identity"}
LF_START=${LF_START:-100000}
LF_STEP=${LF_STEP:-50000}
LF_MAX=${LF_MAX:-600000}
LF_RES=${LF_RES:-10000}
LF_DURATION=${LF_DURATION:-5}
LOSS_PCT=${LOSS_PCT:-0.1}
LF_GEN2=${LF_GEN2:-1}
SAT_DURATION=${SAT_DURATION:-5}
WORKER_CONFIGS=${WORKER_CONFIGS:-"one-core shared-2 own-gen-1 own-gen-2"}
LF_CONFIGS=${LF_CONFIGS:-one-core}
OUT=${OUT:-$WORK/results/xdp-$(date +%Y%m%d-%H%M%S)}
RAW=$OUT/raw
D=$WORK/data/s$SITES
QF=$D/queries/mix.txt
declare -A PORT=([node-k]=5300 [knot]=5301 [node-x]=5302) MPORT=([node-k]=5307 [node-x]=5308)
declare -A PID=()
mkdir -p "$RAW"
RESULTS=$OUT/results.tsv
LOSSFREE=$OUT/lossfree.tsv
[ -f "$RESULTS" ] || printf 'phase\tconfig\tserver\tround\trate\tsent\tanswered\tduration\tanswered_qps\tloss_pct\toffered_qps\tserver_cpu\tnapi_cpu\tcore_busy\tper_core\n' >"$RESULTS"
[ -f "$LOSSFREE" ] || printf 'server\tlossfree_qps\tconfirm_loss_pct\tgenerator_limited\tsteps\n' >"$LOSSFREE"

cmd() { echo "$*" >>"$OUT/commands.txt"; "$@"; }

need_pkgs
{
    echo "date: $(date -Is)"; echo "host: $(uname -r), $(nproc) cpus"; grep -m1 'model name' /proc/cpuinfo
    dpkg-query -W -f '${Package} ${Version}\n' knot 2>/dev/null
    echo "kernel-path node: $KERNEL_BIN"; echo "xdp node: ${XDP_BIN:-none}"
    echo "servers: $SERVERS; phases: $PHASES; sites: $SITES; rates: $RATES; repeats: $REPEATS; duration: $DURATION"
    echo "veth: bench/xdp/capacity_xdp.sh up QUEUES (GRO on, TSO off, threaded NAPI SCHED_FIFO ${NAPI_PRIO:-50}, gro_flush_timeout ${NAPI_COALESCE_NS:-200000} ns, napi_defer_hard_irqs ${NAPI_DEFER:-2})"
    echo "loadavg at start: $(cat /proc/loadavg)"
} >>"$OUT/env.txt"

if [ ! -f "$D/manifest.json" ]; then
    log "generating dataset S=$SITES"
    cmd $PY "$SHARED/gen_dataset.py" --sites "$SITES" --seed 1 --out "$D" >"$RAW/gen_s$SITES.json"
fi

xdp_attached() { ip -d link show vsrv 2>/dev/null | grep -q 'prog/xdp'; }

# ready = every probe name answers an address from the generator's side (over vsrv: the XDP path
# for node-x)
wait_ready_veth() {  # port pid
    local deadline=$(( $(date +%s) + 120 )) ok name
    while [ "$(date +%s)" -lt "$deadline" ]; do
        kill -0 "$2" 2>/dev/null || { log "server $2 died during start"; return 1; }
        ok=1
        for name in $($PY -c "import json;print(' '.join(json.load(open('$D/manifest.json'))['probes']))"); do
            ip netns exec gen kdig @10.99.0.1 -p "$1" +timeout=1 +retry=0 +short "$name" A 2>/dev/null | grep -qE '^[0-9]+\.' || { ok=0; break; }
        done
        [ $ok = 1 ] && return 0
        sleep 0.1
    done
    return 1
}

start_server() {  # server workers cpus
    local s=$1 n=$2 cpus=$3 w=$D/run/xdp-$1
    rm -rf "$w"; mkdir -p "$w"
    case $s in
    node-k|node-x)
        # a broker that went away (stopped from outside) is started again: a node cannot start without
        (exec 3<>/dev/tcp/127.0.0.1/5672) 2>/dev/null || { log "broker on 5672 is gone: starting it again"; xbench_rabbit_start || return 1; }
        local q=""; [ $s = node-x ] && q=$n
        { node_yaml_veth "$D/node.sqlite" "${PORT[$s]}" "${MPORT[$s]}" "xbench-$s" $q
          [ -n "$q" ] && [ -n "${XDP_EXTRA_YAML:-}" ] && printf '%s\n' "$XDP_EXTRA_YAML"; } >"$w/config.yaml"
        cp "$w/config.yaml" "$RAW/${s}_w${n}_config.yaml"
        local bin=$KERNEL_BIN; [ $s = node-x ] && bin=$XDP_BIN
        echo "cd $w && taskset -c $cpus $bin -conf $w/config.yaml" >>"$OUT/commands.txt"
        ( cd "$w" && exec taskset -c "$cpus" "$bin" -conf "$w/config.yaml" ) >>"$RAW/${s}_w${n}.log" 2>&1 &
        ;;
    knot)
        mkdir -p "$w/db"
        sed -e "s|listen: 127.0.0.1@[0-9]*|listen: 10.99.0.1@${PORT[knot]}|" -e "s|udp-workers: 1|udp-workers: $n|" \
            -e "s|$D/run/knot|$w|g" "$D/knot.conf" >"$w/knot.conf"
        grep -E 'listen|workers|rundir' "$w/knot.conf" >"$RAW/knot_w${n}_conf_head.txt"
        echo "taskset -c $cpus knotd -c $w/knot.conf" >>"$OUT/commands.txt"
        taskset -c "$cpus" knotd -c "$w/knot.conf" >>"$RAW/knot_w${n}.log" 2>&1 &
        ;;
    esac
    PID[$s]=$!
    if ! wait_ready_veth "${PORT[$s]}" "${PID[$s]}"; then log "$s did not become ready"; stop_server "$s"; return 1; fi
    if [ $s = node-x ] && ! xdp_attached; then log "node-x answers but no XDP program is on vsrv"; stop_server "$s"; return 1; fi
    log "$s ready (pid ${PID[$s]}, CPUs $cpus, $n worker(s))"
}

stop_server() {
    [ -n "${PID[$1]:-}" ] || return 0
    stop_pid "${PID[$1]}"; unset "PID[$1]"
    if [ "$1" = node-x ]; then
        local i; for i in $(seq 1 50); do xdp_attached || break; sleep 0.1; done
        xdp_attached && { log "an XDP program is still on vsrv after node-x stopped"; ip -d link show vsrv >&2; }
    fi
    return 0
}
stop_all() { local s; for s in "${!PID[@]}"; do stop_server "$s"; done; }

scrape() {  # server tag: the XDP node's counters
    [ "$1" = node-x ] || return 0
    curl -s --max-time 2 "http://127.0.0.1:${MPORT[node-x]}/metrics" | grep -E '^vantor_(queries_total|xdp_)' >"$RAW/metrics_$2.txt" || true
}

# one run; appends to results.tsv. args: phase config server round rate(0 = flood) secs
measure() {
    local phase=$1 config=$2 s=$3 round=$4 rate=$5 secs=$6 line opts=()
    [ "$rate" != 0 ] && opts=(-r "$rate")
    if [ $s != node-x ] && xdp_attached; then log "an XDP program is on vsrv while measuring $s: refusing"; return 1; fi
    echo "NAME=$s SERVER_CPU=$SERVER_CPU GEN_CPUS=$GEN_CPUS GEN_NICE=${GEN_NICE:-} GEN_ONE=${GEN_ONE:-0} $CAP measure ${PID[$s]} ${PORT[$s]} $QF $secs ${opts[*]}" >>"$OUT/commands.txt"
    line=$(NAME=$s "$CAP" measure "${PID[$s]}" "${PORT[$s]}" "$QF" "$secs" "${opts[@]}") || { log "measure failed for $s (UNFAIR?)"; echo "$line" >&2; return 3; }
    echo "$phase $config round=$round rate=$rate $line" >>"$RAW/measure.log"
    echo "$line" | awk -v ph="$phase" -v c="$config" -v s="$s" -v r="$round" -v rate="$rate" '
        {for (i = 2; i <= NF; i++) {split($i, kv, "="); v[kv[1]] = kv[2]}
         printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", ph, c, s, r, rate, v["sent"], v["answered"],
           v["duration"], v["answered_qps"], v["loss_pct"], v["offered_qps"], v["server_cpu"], v["napi_cpu"], v["core_busy"], v["per_core"]}' >>"$RESULTS"
    log "$phase $config $s r$round rate=$rate: $(echo "$line" | grep -o 'answered_qps=[^ ]*\|loss_pct=[^ ]*\|core_busy=[^ ]*\|server_cpu=[^ ]*\|napi_cpu=[^ ]*' | tr '\n' ' ')"
    LAST=$line
}
field() { echo "$LAST" | grep -o "$1=[^ ]*" | cut -d= -f2 | tr -d '%'; }

# the server up for its turn: node-x starts now (and stops after), the others are up already
turn_begin() {  # server workers cpus
    if [ $1 = node-x ]; then start_server node-x "$2" "$3" || return 1; fi
    # warm-up, unrecorded
    NAME=$1 "$CAP" measure "${PID[$1]}" "${PORT[$1]}" "$QF" "${WARMUP}" -r 100000 >/dev/null 2>&1 || true
}
turn_end() {  # server tag
    scrape "$1" "$2"
    [ $1 = node-x ] && stop_server node-x
    return 0
}

setup() {  # queues server_cpus gen_cpus workers [gen_nice gen_one]
    export SERVER_CPU=$2 GEN_CPUS=$3 GEN_NICE=${5:-} GEN_ONE=${6:-0}
    stop_all
    cmd "$CAP" down
    cmd "$CAP" up "$1" | tee -a "$OUT/env.txt" >&2
    local s
    for s in $SERVERS; do [ $s = node-x ] || start_server "$s" "$4" "$2" || return 1; done
}

# the CPU layouts (sets n: workers, cpus: the servers' CPUs; GEN_CPUS for the generators)
config_setup() {  # config
    case $1 in
    one-core)  setup 1 1 0 1 || exit 1; n=1 cpus=1 ;;
    shared-2)  setup 2 0,1 0,1 2 19 1 || exit 1; n=2 cpus=0,1 ;;
    own-gen-1) setup 1 1 0,3 1 || exit 1; n=1 cpus=1 ;;
    own-gen-2) setup 2 1,2 0,3 2 || exit 1; n=2 cpus=1,2 ;;
    *) log "unknown config $1"; return 1 ;;
    esac
}

cleanup() { stop_all; "$CAP" down; xbench_rabbit_stop; }
trap cleanup EXIT
trap 'exit 130' INT TERM
rm -rf "$RMQ_DIR/mnesia"
xbench_rabbit_start || exit 1

# ---------------- fixed rates, one core each ----------------
if [[ " $PHASES " == *" fixed "* ]]; then
    setup 1 1 0 1 || exit 1
    for r in $(seq 1 "$REPEATS"); do
        for s in $SERVERS; do
            turn_begin "$s" 1 1 || continue
            for rate in $RATES; do measure fixed one-core "$s" "$r" "$rate" "$DURATION" || exit 3; done
            turn_end "$s" "fixed_r$r"
        done
    done
fi

# ---------------- loss-free rate, one core each ----------------
# per config of LF_CONFIGS; passes: loss under LOSS_PCT and the generator really offered the rate (within 2 %)
lf_try() {  # server rate config -> 0 pass, 1 loss, 2 generator could not offer the rate
    measure lossfree-search "$3" "$1" 0 "$2" "$LF_DURATION" || exit 3
    local loss offered
    loss=$(field loss_pct); offered=$(field offered_qps)
    STEPS="$STEPS $2:$loss"
    awk -v o="$offered" -v r="$2" 'BEGIN{exit !(o < 0.98 * r)}' && return 2
    awk -v l="$loss" -v m="$LOSS_PCT" 'BEGIN{exit !(l < m)}' && return 0
    return 1
}
if [[ " $PHASES " == *" lossfree "* ]]; then
  for lc in $LF_CONFIGS; do
    config_setup "$lc" || continue
    lf_out=$LOSSFREE; [ "$lc" = one-core ] || lf_out=$OUT/lossfree_$lc.tsv
    [ -f "$lf_out" ] || printf 'server\tlossfree_qps\tconfirm_loss_pct\tgenerator_limited\tsteps\n' >"$lf_out"
    gen0=$GEN_CPUS
    for s in $SERVERS; do
        turn_begin "$s" "$n" "$cpus" || continue
        good=0 bad=0 gen=no STEPS=""
        rate=$((LF_START * n)); step=$((LF_STEP * n))
        while [ "$rate" -le "$LF_MAX" ]; do
            lf_try "$s" "$rate" "$lc"; rc=$?
            if [ $rc = 0 ]; then good=$rate; rate=$((rate + step));
            elif [ $rc = 2 ] && [ "$GEN_CPUS" = 0 ] && [ "$LF_GEN2" = 1 ]; then
                # one generator core cannot offer this rate: go on with a second one (CPU 3)
                export GEN_CPUS=0,3; gen="two generator cores from $rate"; log "$s: $gen"
            elif [ $rc = 2 ]; then gen="yes at $rate"; break;
            else bad=$rate; break; fi
        done
        if [ "$bad" != 0 ]; then
            while [ $((bad - good)) -gt "$LF_RES" ]; do
                mid=$(( (good + bad) / 2 / LF_RES * LF_RES )); [ "$mid" -le "$good" ] && mid=$((good + LF_RES))
                if lf_try "$s" "$mid" "$lc"; then good=$mid; else bad=$mid; fi
            done
        fi
        # confirm: REPEATS runs at the rate found, median loss under LOSS_PCT, else one step lower
        conf=NA
        for attempt in 1 2 3; do
            [ "$good" -gt 0 ] || break
            losses=""
            for r in $(seq 1 "$REPEATS"); do measure lossfree-confirm "$lc" "$s" "$r" "$good" "$LF_DURATION" || exit 3; losses="$losses $(field loss_pct)"; done
            conf=$(echo $losses | tr ' ' '\n' | sort -g | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}')
            awk -v l="$conf" -v m="$LOSS_PCT" 'BEGIN{exit !(l < m)}' && break
            good=$((good - LF_RES))
        done
        printf '%s\t%s\t%s\t%s\t%s\n' "$s" "$good" "$conf" "$gen" "${STEPS# }" >>"$lf_out"
        log "$lc $s loss-free rate: $good qps (confirmation median loss $conf %, generator limited: $gen)"
        turn_end "$s" "lossfree_$lc"
        export GEN_CPUS=$gen0
    done
  done
fi

# ---------------- one worker against two, saturation ----------------
if [[ " $PHASES " == *" workers "* ]]; then
    for c in $WORKER_CONFIGS; do
        config_setup "$c" || continue
        for r in $(seq 1 "$REPEATS"); do
            for s in $SERVERS; do
                turn_begin "$s" "$n" "$cpus" || continue
                measure workers "$c" "$s" "$r" 0 "$SAT_DURATION" || exit 3
                turn_end "$s" "workers_${c}_r$r"
            done
        done
        ethtool -S vsrv | grep -E 'rx_queue_[0-9]+_packets' >"$RAW/vsrv_queue_stats_$c.txt" 2>/dev/null || true
    done
fi

# ---------------- byte-identical answers, XDP path against kernel path of one node ----------------
if [[ " $PHASES " == *" identity "* ]] && [ -n "$XDP_BIN" ]; then
    setup 1 1 0 1 || exit 1
    start_server node-x 1 1 || exit 1
    cmd $PY "$HERE/identity.py" --port "${PORT[node-x]}" --queries "$D/queries" --out "$OUT/identity.txt"
    scrape node-x identity
    stop_server node-x
fi

stop_all
$PY "$HERE/summarize_xdp.py" "$OUT" >"$OUT/summary.md" && cat "$OUT/summary.md"
log "results: $OUT"
