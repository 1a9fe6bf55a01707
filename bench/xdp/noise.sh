#!/bin/bash
# Noise against the node: noise.c floods vsrv's MAC from the namespace "gen" with malformed and
# random frames interleaved with valid queries (see noise.c), while this script checks every
# CHECK_EVERY seconds, and once more at the end, that the node still runs, answers a UDP query
# from gen, answers `dig +tcp` and ping to 10.99.0.1 (the kernel still gets its traffic), and
# records the node's vantor_xdp_dropped_total / vantor_queries_total counters.
# The check query uses source port 39053, outside noise.c's port blocks.
#
#   bench/xdp/noise.sh NODE_BIN [xdp|kernel]        # xdp (default): App.XDPInterface vsrv
#
# Brings the veth pair up itself (1 queue; capacity_xdp.sh), with the node on NODE_CPU (5) and
# noise.c and vgen's NAPI thread on NOISE_CPU (4), so it can run beside measurements on CPUs 0-3
# only if nothing else uses vsrv: it owns the pair while it runs. Receive checksumming is turned
# off on vsrv for the run, so the kernel path verifies UDP checksums as it would for a card that
# does not (veth otherwise marks every packet from its peer as checked, and a bad-checksum query
# would be answered by the kernel path).
# Env: SECONDS_NOISE(600) NOISE_RATE(40000 frames/s) VALID_RATE(4000 queries/s) CHECK_EVERY(30)
#   SITES(2000) OUT (default $BENCH_WORK/results/xdp-noise-<stamp>; noise_result.txt there).
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/common.sh"
NODE_BIN=$(readlink -f "${1:?usage: $0 NODE_BIN [xdp|kernel]}")
MODE=${2:-xdp}
SECONDS_NOISE=${SECONDS_NOISE:-600}
NOISE_RATE=${NOISE_RATE:-40000}
VALID_RATE=${VALID_RATE:-4000}
CHECK_EVERY=${CHECK_EVERY:-30}
NODE_CPU=${NODE_CPU:-5}
NOISE_CPU=${NOISE_CPU:-4}
SITES=${SITES:-2000}
D=$WORK/data/s$SITES
PORT=5304 MPORT=5309
OUT=${OUT:-$WORK/results/xdp-noise-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$OUT"
RES=$OUT/noise_result.txt
[ -f "$D/manifest.json" ] || $PY "$SHARED/gen_dataset.py" --sites "$SITES" --seed 1 --out "$D" >/dev/null

NOISE=$WORK/limit/noise
[ -x "$NOISE" ] && [ "$NOISE" -nt "$HERE/noise.c" ] || cc -O2 -Wall -o "$NOISE" "$HERE/noise.c" || exit 1

NODE_PID="" NOISE_PID="" RABBIT=0
cleanup() {
    [ -n "$NOISE_PID" ] && kill "$NOISE_PID" 2>/dev/null
    [ -n "$NODE_PID" ] && stop_pid "$NODE_PID"
    "$CAP" down
    [ $RABBIT = 1 ] && xbench_rabbit_stop
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# a broker on 5672 unless one of ours is up already (run_xdp.sh's)
if ! (exec 3<>/dev/tcp/127.0.0.1/5672) 2>/dev/null; then rm -rf "$RMQ_DIR/mnesia"; xbench_rabbit_start || exit 1; RABBIT=1; fi

export SERVER_CPU=$NODE_CPU GEN_CPUS=$NOISE_CPU
"$CAP" down
"$CAP" up 1 >>"$RES.log" || exit 1
ethtool -K vsrv rx off >/dev/null

w=$D/run/xdp-noise; rm -rf "$w"; mkdir -p "$w"
q=""; [ "$MODE" = xdp ] && q=1
node_yaml_veth "$D/node.sqlite" "$PORT" "$MPORT" xbench-noise $q >"$w/config.yaml"
cp "$w/config.yaml" "$OUT/noise_node_config.yaml"
( cd "$w" && exec taskset -c "$NODE_CPU" "$NODE_BIN" -conf "$w/config.yaml" ) >"$OUT/noise_node.log" 2>&1 &
NODE_PID=$!
for i in $(seq 1 300); do
    ip netns exec gen kdig @10.99.0.1 -p $PORT +timeout=1 +retry=0 +short www.s1.com A 2>/dev/null | grep -qE '^[0-9]+\.' && break
    kill -0 $NODE_PID 2>/dev/null || { echo "node died at start" | tee -a "$RES"; exit 1; }
    sleep 0.1
done
"$CAP" pin
if [ "$MODE" = xdp ]; then ip -d link show vsrv | grep -q prog/xdp || { echo "no XDP program on vsrv" | tee -a "$RES"; exit 1; }; fi

MAC=$(cat /sys/class/net/vsrv/address)
V6=$(ip -6 addr show dev vsrv scope link | awk '/inet6/{print $2}' | cut -d/ -f1)
CMD="ip netns exec gen taskset -c $NOISE_CPU $NOISE -i vgen -m $MAC -s 10.99.0.2 -d 10.99.0.1 -p $PORT -q $D/queries/mix.txt -l $SECONDS_NOISE -r $NOISE_RATE -v $VALID_RATE -t $CHECK_EVERY ${V6:+-6 $V6}"
{
    echo "date: $(date -Is); mode: $MODE; node: $NODE_BIN (pid $NODE_PID, CPU $NODE_CPU), port $PORT"
    echo "vsrv: GRO on, TSO off, threaded NAPI (capacity_xdp.sh up 1), rx checksumming off"
    echo "command: $CMD"
} >"$RES"

metrics() { curl -s --max-time 2 "http://127.0.0.1:$MPORT/metrics" | grep -E '^vantor_(xdp_|queries_total\{.*transport)' ; }
check() {  # tag
    local ok=1 udp tcp png
    kill -0 $NODE_PID 2>/dev/null || { echo "CHECK $1: node NOT running" >>"$RES"; return 1; }
    udp=$(ip netns exec gen kdig -b 10.99.0.2#39053 @10.99.0.1 -p $PORT +timeout=2 +retry=1 +short www.s2.com A 2>&1 | grep -cE '^[0-9]+\.')
    tcp=$(ip netns exec gen dig +tcp +time=3 +tries=1 @10.99.0.1 -p $PORT +short www.s3.com A 2>&1 | grep -cE '^[0-9]+\.')
    png=$(ip netns exec gen ping -c 3 -i 0.2 -W 1 10.99.0.1 2>&1 | grep -o '[0-9]* received' | cut -d' ' -f1)
    [ "$udp" -ge 1 ] && [ "$tcp" -ge 1 ] && [ "${png:-0}" -ge 2 ] || ok=0
    echo "CHECK $1: node running; udp answer lines $udp; dig +tcp answer lines $tcp; ping $png/3 $([ $ok = 1 ] && echo ok || echo FAILED)" >>"$RES"
    metrics | sed "s/^/  [$1] /" >>"$RES"
    [ $ok = 1 ]
}

fails=0
check before || fails=$((fails + 1))
$CMD >"$OUT/noise_progress.txt" 2>&1 &
NOISE_PID=$!
end=$(( $(date +%s) + SECONDS_NOISE + 5 ))
while kill -0 $NOISE_PID 2>/dev/null && [ "$(date +%s)" -lt $((end + 30)) ]; do
    sleep "$CHECK_EVERY"
    kill -0 $NOISE_PID 2>/dev/null || break
    check "during t+$(( SECONDS_NOISE - (end - $(date +%s)) + 5 ))s" || fails=$((fails + 1))
done
wait $NOISE_PID; nrc=$?; NOISE_PID=""
check after || fails=$((fails + 1))
grep -q ERROR "$OUT/noise_node.log" && echo "node log has ERROR lines: $(grep -c ERROR "$OUT/noise_node.log")" >>"$RES"
{
    echo "noise.c output (progress every ${CHECK_EVERY}s, then the table):"
    sed 's/^/  /' "$OUT/noise_progress.txt" | grep -v '^  RESULT'
    grep '^RESULT' "$OUT/noise_progress.txt"
    echo "SUMMARY: noise.c exit $nrc; failed checks $fails; node $(kill -0 $NODE_PID 2>/dev/null && echo 'still running' || echo 'NOT running')"
} >>"$RES"
cat "$RES"
[ $nrc = 0 ] && [ $fails = 0 ]
