# Helpers for run_dnssec.sh (source it; bash only). The measuring helpers are those of the shared
# loopback harness (../shared/bench/lib.sh): the same dnsperf runs and parsing, RSS/PSS, CPU ticks,
# stop by PID, one core per server (pin_server, check_affinity). Added here: Knot with its own
# signing, the node with a signing key, readiness that waits for signed answers, answer dumps with
# DNSSEC records, and the node's /metrics counters.
# Everything is bounded: dnsperf runs with -l (and -n) under `timeout`, readiness polling has a
# deadline, servers are stopped by the PID we started.

BENCH=${BENCH:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)}
WORK=${BENCH_WORK:-${TMPDIR:-/tmp}/vantor-bench}   # generated data, results, broker state
mkdir -p "$WORK"
PY=/usr/bin/python3
DURATION=${DURATION:-10}        # dnsperf -l, seconds per measured run
TIMEOUT=${TIMEOUT:-2}           # dnsperf -t: a reply later than this counts as lost
REPEATS=${REPEATS:-3}           # measured runs per (server, file)
WARMUP=${WARMUP:-2}             # unrecorded warm-up run per (server, file) without DO, seconds
WARM_PASSES=${WARM_PASSES:-3}   # full passes (dnsperf -n) of each file with DO before recording
CLIENTS=${CLIENTS:-4}           # dnsperf -c
OUTSTANDING=${OUTSTANDING:-200} # dnsperf -q
LAT_QPS=${LAT_QPS:-10000}       # dnsperf -Q for the light-load latency run
RATES=${RATES:-50000}           # fixed offered rates (qps) at which every server's CPU share is measured
LAT_DURATION=${LAT_DURATION:-5}
SERVER_CPU=${SERVER_CPU:-7}     # taskset -c for every server (one core, all their threads)
CLIENT_CPU=${CLIENT_CPU:-6}     # taskset -c for dnsperf
READY_TIMEOUT=${READY_TIMEOUT:-1800}
FILES=${FILES:-"mix cname wildcard nodata"}
ALG=${ALG:-p256}                # p256 (ECDSA P-256, algorithm 13) or ed25519 (algorithm 15)

log() { echo "[$(date +%H:%M:%S)] $*" >&2; }

knot_alg() {  # ALG -> Knot's policy algorithm name
    case $1 in
    p256) echo ecdsap256sha256 ;;
    ed25519) echo ed25519 ;;
    *) echo "unknown ALG '$1' (p256 or ed25519)" >&2; return 1 ;;
    esac
}

need_pkgs() {
    local missing=()
    command -v dnsperf >/dev/null || missing+=(dnsperf)
    command -v kdig >/dev/null || missing+=(knot-dnsutils)
    command -v knotd >/dev/null || missing+=(knot)
    command -v openssl >/dev/null || missing+=(openssl)
    command -v curl >/dev/null || missing+=(curl)
    [ -f /usr/share/pdns-backend-sqlite3/schema/schema.sqlite3.sql ] || missing+=(pdns-backend-sqlite3)
    if [ ${#missing[@]} -gt 0 ]; then
        log "installing: ${missing[*]}"
        apt-get update >/dev/null
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
    fi
}

port_free() {  # port -> 0 when nothing listens on it (UDP or TCP)
    ! ss -Hlnu "sport = :$1" | grep -q . && ! ss -Hlnt "sport = :$1" | grep -q .
}

# all PIDs of the process tree rooted at $1 (the root included)
tree_pids() {
    local root=$1 p
    echo "$root"
    for p in $(ps -o pid= --ppid "$root" 2>/dev/null); do tree_pids "$p"; done
}

# "rss_kb pss_kb nproc nthreads" summed over the tree
mem_of() {
    local rss=0 pss=0 n=0 th=0 p v
    for p in $(tree_pids "$1"); do
        [ -r /proc/$p/status ] || continue
        v=$(awk '/^VmRSS:/{print $2}' /proc/$p/status); rss=$((rss + ${v:-0}))
        v=$(awk '/^Threads:/{print $2}' /proc/$p/status); th=$((th + ${v:-0}))
        v=$(awk '/^Pss:/{print $2}' /proc/$p/smaps_rollup 2>/dev/null); pss=$((pss + ${v:-0}))
        n=$((n + 1))
    done
    echo "$rss $pss $n $th"
}

# CPU ticks (utime+stime, all threads) summed over the tree
cpu_ticks() {
    local t=0 p v
    for p in $(tree_pids "$1"); do
        v=$(sed 's/^.*) //' /proc/$p/stat 2>/dev/null | awk '{print $12 + $13}'); t=$((t + ${v:-0}))
    done
    echo "$t"
}

# seconds since the epoch time $1, 3 decimals
since() { $PY -c "import time;print('%.3f'%(time.time()-$1))"; }

# true when every probe name answers NOERROR with an A record
probes_answer() {  # port names...
    local port=$1 name; shift
    for name in "$@"; do
        kdig @127.0.0.1 -p "$port" +timeout=1 +retry=0 +short "$name" A 2>/dev/null | grep -qE '^[0-9]+\.' || return 1
    done
}

# true when every probe name's A answer with DO carries an RRSIG and its zone's apex a DNSKEY
probes_signed() {  # port names...
    local port=$1 name apex; shift
    for name in "$@"; do
        apex=${name#www.}
        kdig @127.0.0.1 -p "$port" +timeout=1 +retry=0 +dnssec +noall +answer "$name" A 2>/dev/null \
            | awk '$4 == "RRSIG" && $5 == "A"' | grep -q . || return 1
        kdig @127.0.0.1 -p "$port" +timeout=1 +retry=0 +dnssec +noall +answer "$apex" DNSKEY 2>/dev/null \
            | awk '$4 == "DNSKEY"' | grep -q . || return 1
    done
}

# wait until the server answers the probes (and, with signed=1, answers them signed);
# prints seconds since $4
wait_ready() {  # port pid signed t0 names...
    local port=$1 pid=$2 signed=$3 t0=$4; shift 4
    local deadline=$(( $(date +%s) + READY_TIMEOUT ))
    while [ "$(date +%s)" -lt "$deadline" ]; do
        kill -0 "$pid" 2>/dev/null || { log "server $pid died during start"; return 1; }
        if probes_answer "$port" "$@" && { [ "$signed" = 0 ] || probes_signed "$port" "$@"; }; then
            since "$t0"; return 0
        fi
        sleep 0.05
    done
    return 1
}

# Knot: every configured zone loaded (with signing on that means signed: Knot switches a zone in
# only once its signing is done) and the probes answer (signed=1: with RRSIG and DNSKEY);
# prints seconds since $6
wait_knot() {  # port pid sock nzones signed t0 names...
    local port=$1 pid=$2 sock=$3 nzones=$4 signed=$5 t0=$6; shift 6
    local deadline=$(( $(date +%s) + READY_TIMEOUT )) n
    while [ "$(date +%s)" -lt "$deadline" ]; do
        kill -0 "$pid" 2>/dev/null || { log "knot $pid died during start"; return 1; }
        # the probes first (cheap); the zone list, which costs Knot some CPU, only once they answer
        if [ -S "$sock" ] && probes_answer "$port" "$@" && { [ "$signed" = 0 ] || probes_signed "$port" "$@"; }; then
            n=$(timeout 60 knotc -s "$sock" -t 50 zone-status +serial 2>/dev/null | grep -c 'serial: [0-9]')
            if [ "${n:-0}" -ge "$nzones" ]; then since "$t0"; return 0; fi
        fi
        sleep 1
    done
    return 1
}

stop_pid() {
    local pid=$1 i
    local kids; kids=$(tree_pids "$pid" | tail -n +2)
    kill -TERM "$pid" 2>/dev/null
    for i in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && { log "pid $pid ignored TERM, sending KILL"; kill -KILL "$pid" 2>/dev/null; }
    wait "$pid" 2>/dev/null
    for i in $kids; do kill -0 "$i" 2>/dev/null && kill -KILL "$i" 2>/dev/null; done
    return 0
}

# one dnsperf run against port; appends a TSV row to $RESULTS
# args: server sites file_tag run_no port pid datafile extra-dnsperf-args...
dnsperf_run() {
    local server=$1 sites=$2 tag=$3 run=$4 port=$5 pid=$6 data=$7; shift 7
    local out="$RAW/${server}_s${sites}_${tag}_${run}.txt"
    local c0 c1 t0 t1
    c0=$(cpu_ticks "$pid"); t0=$(date +%s.%N)
    taskset -c "$CLIENT_CPU" timeout $((DURATION + LAT_DURATION + 30)) \
        dnsperf -s 127.0.0.1 -p "$port" -d "$data" -t "$TIMEOUT" "$@" >"$out" 2>&1
    c1=$(cpu_ticks "$pid"); t1=$(date +%s.%N)
    local hz; hz=$(getconf CLK_TCK)
    local qps lat lost codes cpu
    qps=$(awk '/Queries per second:/{print $4}' "$out")
    lat=$(awk '/Average Latency \(s\):/{print $4}' "$out")
    lost=$(awk '/Queries lost:/{print $3}' "$out")
    codes=$(awk '/Response codes:/{ $1="";$2=""; gsub(/^ +/,""); gsub(/ /,""); print }' "$out")
    # server CPU share over dnsperf's own run time (excludes the wait for lost replies)
    local rt; rt=$(awk '/Run time \(s\):/{print $4}' "$out")
    cpu=$($PY -c "print('%.0f'%(100.0*($c1-$c0)/$hz/float('${rt:-0}' or ($t1-$t0))))" 2>/dev/null || echo NA)
    # per-query latencies exist only when the run used -v (the light-load runs): p50/p99, then drop the lines
    local pct="NA NA"
    if grep -q '^> ' "$out"; then
        pct=$(awk '/^> /{print $NF}' "$out" | sort -g | awk '{a[NR]=$1} END{if(NR){printf "%.3f %.3f", a[int(NR*0.5)+1]*1000, a[int(NR*0.99)+1]*1000} else print "NA NA"}')
        grep -v '^> ' "$out" >"$out.tmp" && mv "$out.tmp" "$out"
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$server" "$sites" "$tag" "$run" "${qps:-NA}" "${lat:-NA}" "${lost:-NA}" "$cpu" "${codes:-NA}" ${pct} >>"$RESULTS"
    log "$server S=$sites $tag run$run qps=${qps:-NA} lat=${lat:-NA} lost=${lost:-NA} srvcpu=${cpu}% codes=${codes}"
}

# One core per server: Knot 3.2 pins its UDP workers to CPUs 0, 1, ... whatever the process's
# mask, and a worker on the client's CPU shares it with dnsperf, batches more and looks up to
# ~1.8x cheaper per answer. pin_server moves every thread of the server's process tree onto
# SERVER_CPU once it is ready; check_affinity verifies it (threads started later are caught by the
# check after the runs).
pin_server() {  # pid
    local p
    for p in $(tree_pids "$1"); do taskset -a -c -p "$SERVER_CPU" "$p" >/dev/null 2>&1; done
}

# every thread of every process of the server must be allowed on SERVER_CPU only.
check_affinity() {  # server pid -> 0 if fair; prints the offending threads otherwise
    local server=$1 pid=$2 p t cpus bad=0
    for p in $(tree_pids "$pid"); do
        for t in /proc/"$p"/task/*; do
            cpus=$(taskset -c -p "${t##*/}" 2>/dev/null | awk -F': ' '{print $2}')
            [ -z "$cpus" ] && continue
            if [ "$cpus" != "$SERVER_CPU" ]; then
                echo "UNFAIR: $server thread ${t##*/} (pid $p) may run on CPUs $cpus, not only SERVER_CPU=$SERVER_CPU" >&2
                bad=1
            fi
        done
    done
    return $bad
}

# the answer (and with DO the authority) sections for the first N lines of each query file, sorted,
# TTL kept, for cross-server comparison; with DO also the RRSIG/NSEC/DNSKEY counts and the flags
dump_answers() {  # server sites port qdir do(0|1) [n]
    local server=$1 sites=$2 port=$3 qdir=$4 do=$5 n=${6:-40} f out
    for f in $FILES; do
        if [ "$do" = 1 ]; then
            out=$RAW/answers_${server}_s${sites}_${f}+do.txt
            # shellcheck disable=SC2046
            kdig @127.0.0.1 -p "$port" +timeout=2 +retry=0 +dnssec +noall +header +answer +authority \
                $(head -n "$n" "$qdir/$f.txt") >"$out.full" 2>&1
            # the data records, signatures apart (they differ by key and by time)
            grep -v '^;' "$out.full" | grep -v '^$' | awk '$4 != "RRSIG"' | sort >"$out"
        else
            # shellcheck disable=SC2046
            kdig @127.0.0.1 -p "$port" +timeout=2 +retry=0 +noall +answer $(head -n "$n" "$qdir/$f.txt") 2>&1 \
                | grep -v '^;' | grep -v '^$' | sort >"$RAW/answers_${server}_s${sites}_${f}.txt"
        fi
    done
}

# counts of a dumped DO answer file: "queries=.. tc=.. rrsig=.. nsec=.. soa=.. nxdomain=.."
do_counts() {  # full-dump-file
    awk '
        /^;; ->>HEADER<<-/ { q++; if ($0 ~ /NXDOMAIN/) nx++ }
        /^;; Flags:/ { if ($0 ~ / tc/) tc++ }
        !/^;/ && NF >= 5 { if ($4 == "RRSIG") sig++; else if ($4 == "NSEC") nsec++; else if ($4 == "SOA") soa++ }
        END { printf "queries=%d tc=%d nxdomain=%d rrsig=%d nsec=%d soa=%d", q, tc, nx, sig, nsec, soa }' "$1"
}

# ---------- Knot with its own signing ----------
KNOT_PORT=${KNOT_PORT:-5301}

# knot.conf for the data set's zones (its knot.conf lists them), keys and state under rundir
knot_yaml() {  # datadir rundir port signed(0|1)
    local d=$1 run=$2 port=$3 signed=$4
    cat <<YAML
# generated by run_dnssec.sh; no remotes, no notify/xfr, nothing leaves loopback
server:
    rundir: "$run"
    pidfile: "$run/knot.pid"
    listen: 127.0.0.1@$port
    udp-workers: 1
    tcp-workers: 1
    background-workers: 1
log:
  - target: stderr
    any: warning
database:
    storage: "$run/db"
    kasp-db: "$run/keys"
control:
    listen: "$run/knot.sock"
YAML
    if [ "$signed" = 1 ]; then
        cat <<YAML
policy:
  - id: bench
    algorithm: $(knot_alg "$ALG")
    single-type-signing: on
    nsec3: off
YAML
    fi
    cat <<YAML
template:
  - id: default
    storage: "$d/zones"
    file: "%s.zone"
    zonefile-sync: -1
    zonefile-load: whole
    journal-content: none
    semantic-checks: off
YAML
    [ "$signed" = 1 ] && printf '    dnssec-signing: on\n    dnssec-policy: bench\n'
    sed -n '/^zone:/,$p' "$d/knot.conf"
}

# ---------- our node ----------
NODE_PORT=${NODE_PORT:-5300}

# a signing key for the node: PEM (PKCS#8), mode 0600
node_key() {  # path
    case $ALG in
    p256) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null ;;
    ed25519) openssl genpkey -algorithm ED25519 -out "$1" 2>/dev/null ;;
    esac
    chmod 600 "$1"
}

# the node's YAML: the shared harness's settings, a metrics listener when metrics_port is set, the
# dnssec section when key is set (cacheMB only when given); NODE_EXTRA_YAML is appended verbatim
node_yaml() {  # dbpath port queue metrics_port key cache_mb
    cat <<YAML
App:
  Addr: "127.0.0.1:$2"
YAML
    [ -n "$4" ] && printf '  MetricsAddr: "127.0.0.1:%s"\n' "$4"
    cat <<YAML
Log:
  Level: "info"
DB:
  DBType: "sqlite"
  DBName: "$1"
  LogLevel: "silent"
RabbitMQ:
  Url: "amqp://guest:guest@127.0.0.1:5672/"
  QueueName: "$3"
  ExchangeName: "dns.events"
  ExchangeType: "fanout"
Report:
  Host: ""
Record:
  SOA: ""
ReCacheInterval: 0
YAML
    if [ -n "$5" ]; then
        printf 'dnssec:\n  keyFiles: "%s"\n' "$5"
        [ -n "$6" ] && printf '  cacheMB: %s\n' "$6"
    fi
    [ -n "${NODE_EXTRA_YAML:-}" ] && printf '%s\n' "$NODE_EXTRA_YAML"
    return 0
}

# the node's DNSSEC lines of /metrics (empty when it has no metrics listener or no such lines)
node_dnssec_metrics() {  # metrics_port
    [ -n "$1" ] || return 0
    curl -s --max-time 5 "http://127.0.0.1:$1/metrics" | grep -i 'dnssec' || true
}
