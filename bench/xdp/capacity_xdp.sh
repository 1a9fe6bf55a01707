#!/usr/bin/env bash
# Capacity of a server across a veth pair with the kernel's receive work where a real network card
# puts it: an open-loop flood of real queries from `blast` (sendmmsg/recvmmsg) in the namespace
# "gen", the server pinned to SERVER_CPU. A copy of the shared harness's capacity.sh, extended:
#
#   bench/xdp/capacity_xdp.sh up [QUEUES]           # veth pair vsrv (10.99.0.1) / vgen (10.99.0.2 in netns gen),
#                                                   # QUEUES rx/tx queues each end (default 1), GRO + threaded NAPI
#   taskset -c 1 <server listening on 10.99.0.1:PORT> &
#   bench/xdp/capacity_xdp.sh measure PID[,PID..] PORT QUERYFILE [SECONDS] [blast options]
#   bench/xdp/capacity_xdp.sh pin                   # pin the NAPI threads again (measure does it too)
#   bench/xdp/capacity_xdp.sh check PID[,PID..]     # the fairness check alone
#   bench/xdp/capacity_xdp.sh down
#
# Why the NAPI threads: a veth pair has no interrupt. Without NAPI, the receive processing of a
# packet (IP, UDP, the socket enqueue, or the XDP program) runs inside the sender's sendmmsg, so the
# server's kernel receive path would be charged to the generator's core and the generator's to the
# server's. With GRO on, veth gives each receive queue a NAPI instance; with threaded NAPI each
# instance is a kernel thread "napi/<dev>-<id>" that we pin: vsrv's to the server's CPU(s) (queue i
# to the i-th CPU of SERVER_CPU), vgen's to the generator's (GEN_CPUS), as IRQ affinity would place
# them with a real card. Two more things make the veth behave like a card (measured: without them
# Knot and the node lose 3-40 % at 100-200k qps with their core half idle, by socket overflow):
#  - TSO off on both ends: veth hands a locally sent packet to the peer's NAPI only when the sending
#    device has no TSO (or the peer forwards UDP GRO); otherwise the packet skips NAPI and is
#    processed in the sender's context after all;
#  - interrupt coalescing and priority: a card raises one interrupt per batch and its softirq
#    preempts the application at once. veth has neither: each packet that finds NAPI idle wakes the
#    thread (a cross-CPU wake-up, costly in a VM), and a NAPI thread at normal priority waits for a
#    scheduler slice behind a busy worker while its 256-entry ring and the socket overflow. So
#    gro_flush_timeout (NAPI_COALESCE_NS, 200 us) with napi_defer_hard_irqs (NAPI_DEFER, 2) keep a
#    busy NAPI instance polling on a timer instead of being woken per packet (rx-usecs of a card),
#    and the NAPI threads run SCHED_FIFO NAPI_PRIO (50, the priority of threaded interrupt handlers).
#  - TX checksumming off on vgen: see "up" below.
# Every server measured gets the same setup.
#
# Env: SERVER_CPU (1; a list such as 0,1 for several workers), CLIENT_CPU (0), GEN_CPUS (CLIENT_CPU;
# one blast per CPU listed, their counts summed, an offered rate -r split among them), GEN_NICE (empty; e.g. 19 runs blast under
# nice -n 19), FAIR (1: stop with "UNFAIR" when a server thread or NAPI thread may run outside its
# CPUs).
#
# Prints one line: <server> sent=.. answered=.. duration=.. answered_qps=.. timeouts=.. loss_pct=..
#   server_cpu=<%> (utime+stime of the given processes over the run, 100 % = one core)
#   napi_cpu=<%> (the same for vsrv's NAPI threads: the server side's receive path, XDP program included)
#   core_busy=<%> (busy share of SERVER_CPU's cores from /proc/stat: everything but idle and iowait,
#   so the NAPI threads and softirq on those cores count too; summed over the cores, 100 % = one core)
#   per_core=<cpu:%/cpu:%> offered_qps=<sent/duration>
#   drops=ring_q:N/ring_r:N/sock_srv:N/sock_gen:N (veth ring overflows for queries / replies, UDP
#   receive-buffer overflows on the server's / generator's side; the host's counter is machine-wide)
set -euo pipefail
WORK=${BENCH_WORK:-${TMPDIR:-/tmp}/vantor-bench}
HERE=$(cd "$(dirname "$0")" && pwd)
SHARED=${SHARED_BENCH:-$(cd "$HERE/../../../shared/bench" 2>/dev/null && pwd || echo /work/shared/bench)}
SERVER_CPU=${SERVER_CPU:-1}
CLIENT_CPU=${CLIENT_CPU:-0}
GEN_CPUS=${GEN_CPUS:-$CLIENT_CPU}
GEN_NICE=${GEN_NICE:-}
FAIR=${FAIR:-1}
NAPI_COALESCE_NS=${NAPI_COALESCE_NS:-200000}
NAPI_DEFER=${NAPI_DEFER:-2}
NAPI_PRIO=${NAPI_PRIO:-50}
BLAST=$WORK/limit/blast

# "0-2,5" -> "0 1 2 5"
expand_cpus() {
  local part out=""
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then out="$out $(seq -s ' ' "${part%-*}" "${part#*-}")"; else out="$out $part"; fi
  done
  echo $out | tr ' ' '\n' | sort -n | uniq | tr '\n' ' ' | sed 's/ $//'
}

napi_threads() {  # dev -> "tid" lines in NAPI id order (= queue order: veth makes them queue by queue)
  local dev=$1 t comm
  for t in /proc/[0-9]*; do
    [ -r "$t/comm" ] || continue
    comm=$(cat "$t/comm" 2>/dev/null) || continue
    case $comm in "napi/$dev-"*) echo "${comm##*-} ${t##*/}";; esac
  done | sort -n | awk '{print $2}'
}


# pin the NAPI threads of both ends: queue i of vsrv to the i-th CPU of SERVER_CPU (round robin),
# queue i of vgen to the i-th CPU of GEN_CPUS
pin_napi() {
  local dev cpus i tid list
  for dev in vsrv vgen; do
    if [ $dev = vsrv ]; then list=($(expand_cpus "$SERVER_CPU")); else list=($(expand_cpus "$GEN_CPUS")); fi
    i=0
    for tid in $(napi_threads $dev); do
      taskset -p -c "${list[$((i % ${#list[@]}))]}" "$tid" >/dev/null
      if [ "$NAPI_PRIO" -gt 0 ]; then chrt -f -p "$NAPI_PRIO" "$tid"; else chrt -o -p 0 "$tid"; fi
      i=$((i + 1))
    done
    [ $i -gt 0 ] || { echo "no napi/$dev-* threads: run '$0 up' first" >&2; return 1; }
  done
}

# every thread of the given processes (and their children) may run on SERVER_CPU only; every NAPI
# thread of vsrv on SERVER_CPU's CPUs and of vgen on GEN_CPUS' CPUs
check_fair() {
  local pids=$1 p t want got bad=0 kids tid
  want=$(expand_cpus "$SERVER_CPU")
  for p in ${pids//,/ }; do
    kids="$p $(pgrep -P "$p" 2>/dev/null | tr '\n' ' ')"
    for k in $kids; do
      for t in /proc/"$k"/task/*; do
        got=$(awk '/^Cpus_allowed_list:/{print $2}' "$t/status" 2>/dev/null) || continue
        [ -z "$got" ] && continue
        if [ "$(expand_cpus "$got")" != "$want" ]; then
          echo "UNFAIR: thread ${t##*/} ($(cat "$t/comm" 2>/dev/null)) of pid $k may run on CPUs $got, not only $SERVER_CPU" >&2
          bad=1
        fi
      done
    done
  done
  for tid in $(napi_threads vsrv); do
    got=$(awk '/^Cpus_allowed_list:/{print $2}' /proc/"$tid"/status)
    case " $want " in *" $got "*) ;; *) echo "UNFAIR: $(cat /proc/"$tid"/comm) on CPUs $got, not on one of $SERVER_CPU" >&2; bad=1;; esac
  done
  want=$(expand_cpus "$GEN_CPUS")
  for tid in $(napi_threads vgen); do
    got=$(awk '/^Cpus_allowed_list:/{print $2}' /proc/"$tid"/status)
    case " $want " in *" $got "*) ;; *) echo "UNFAIR: $(cat /proc/"$tid"/comm) on CPUs $got, not on one of $GEN_CPUS" >&2; bad=1;; esac
  done
  return $bad
}

# "busy total" jiffies of one CPU from /proc/stat (busy = all but idle and iowait; guest time is
# already inside user)
cpu_jiffies() {
  awk -v c="cpu$1" '$1 == c {t = 0; for (i = 2; i <= 9; i++) t += $i; print t - $5 - $6, t}' /proc/stat
}

case ${1:-} in
up)
  q=${2:-1}
  ip netns add gen
  ip link add vsrv numtxqueues "$q" numrxqueues "$q" type veth peer name vgen numtxqueues "$q" numrxqueues "$q"
  ip link set vgen netns gen
  ip addr add 10.99.0.1/24 dev vsrv && ip link set vsrv up
  ip netns exec gen ip addr add 10.99.0.2/24 dev vgen
  ip netns exec gen ip link set vgen up && ip netns exec gen ip link set lo up
  # GRO gives veth a NAPI instance per receive queue, which takes the peer's packets only when the
  # peer has no TSO; threaded NAPI runs each instance as a kernel thread; coalescing as above
  ethtool -K vsrv gro on tso off >/dev/null
  ip netns exec gen ethtool -K vgen gro on tso off >/dev/null
  # the generator computes its UDP checksums itself, as a packet on a wire has them: with TX
  # checksum offload a veth passes a locally sent packet on with the checksum unfinished, which
  # the kernel's receive path trusts but an XDP program or AF_XDP socket sees as wrong
  ip netns exec gen ethtool -K vgen tx off >/dev/null
  echo 1 >/sys/class/net/vsrv/threaded
  ip netns exec gen sh -c 'echo 1 >/sys/class/net/vgen/threaded'
  echo "$NAPI_COALESCE_NS" >/sys/class/net/vsrv/gro_flush_timeout
  echo "$NAPI_DEFER" >/sys/class/net/vsrv/napi_defer_hard_irqs
  ip netns exec gen sh -c "echo $NAPI_COALESCE_NS >/sys/class/net/vgen/gro_flush_timeout; echo $NAPI_DEFER >/sys/class/net/vgen/napi_defer_hard_irqs"
  # the threads appear once NAPI is enabled on an up device
  for i in $(seq 1 50); do
    [ -n "$(napi_threads vsrv)" ] && [ -n "$(napi_threads vgen)" ] && break
    sleep 0.1
  done
  pin_napi
  echo "up: $q queue(s); napi threads: vsrv $(napi_threads vsrv | tr '\n' ' ')-> CPU(s) $SERVER_CPU; vgen $(napi_threads vgen | tr '\n' ' ')-> CPU(s) $GEN_CPUS"
  ;;
down)
  ip link del vsrv 2>/dev/null || true
  ip netns del gen 2>/dev/null || true
  ;;
pin)
  pin_napi
  ;;
check)
  [ $# -ge 2 ] || { echo "usage: $0 check PID[,PID..]" >&2; exit 2; }
  check_fair "$2" && echo fair
  ;;
measure)
  [ $# -ge 4 ] || { echo "usage: $0 measure PID[,PID..] PORT QUERYFILE [SECONDS] [blast options]" >&2; exit 2; }
  pids=$2 port=$3 qf=$4 secs=${5:-8}; shift $(( $# >= 5 ? 5 : 4 ))
  mkdir -p "$WORK/limit"
  [ -x "$BLAST" ] && [ "$BLAST" -nt "$SHARED/blast.c" ] || cc -O2 -Wall -o "$BLAST" "$SHARED/blast.c"
  # one core (or the listed cores) per server: every thread of the given processes onto SERVER_CPU
  # (Knot pins its UDP workers to CPU 0, 1, ... by itself, where the generator runs)
  for p in ${pids//,/ }; do
    for k in $p $(pgrep -P "$p" 2>/dev/null); do taskset -a -c -p "$SERVER_CPU" "$k" >/dev/null; done
  done
  pin_napi
  if [ "$FAIR" = 1 ]; then check_fair "$pids" || { echo "UNFAIR: stopping before the run" >&2; exit 3; }; fi
  hz=$(getconf CLK_TCK)
  # utime + stime after "pid (comm) ": comm may hold spaces ("nsd: server 1")
  ticks() { local s=0 p v; for p in ${pids//,/ }; do v=$(sed 's/^.*) //' /proc/"$p"/stat | awk '{print $12 + $13}'); s=$((s + ${v:-0})); done; echo $s; }
  cores=$(expand_cpus "$SERVER_CPU")
  declare -A b0 t0c
  for c in $cores; do read -r b0[$c] t0c[$c] < <(cpu_jiffies "$c"); done
  napi_ticks() { local s=0 t v; for t in $(napi_threads vsrv); do v=$(sed 's/^.*) //' /proc/"$t"/stat | awk '{print $12 + $13}'); s=$((s + ${v:-0})); done; echo $s; }
  # where packets are lost: a veth ring that overflowed (the sender's TX drop counter: vgen's for
  # queries, vsrv's for replies) and UDP receive buffers (RcvbufErrors: the host's namespace for
  # the server, gen's for the generator)
  drops() {
    local a b c d
    a=$(ip netns exec gen ip -s link show vgen | awk '/TX:/{getline; print $4}')
    b=$(ip -s link show vsrv | awk '/TX:/{getline; print $4}')
    c=$(awk '/^Udp:/{if (h) print $6; h = 1}' /proc/net/snmp)
    d=$(ip netns exec gen awk '/^Udp:/{if (h) print $6; h = 1}' /proc/net/snmp)
    echo "$a $b $c $d"
  }
  read -r dq0 dr0 ds0 dg0 < <(drops)
  n0=$(napi_ticks); c0=$(ticks); t0=$(date +%s.%N)
  tmp=$(mktemp -d)
  nice_cmd=(); [ -n "$GEN_NICE" ] && nice_cmd=(nice -n "$GEN_NICE")
  # several generators share an offered rate (-r) equally
  gens=$(expand_cpus "$GEN_CPUS" | wc -w); [ "${GEN_ONE:-0}" = 1 ] && gens=1
  args=() prev=""
  for a in "$@"; do
    if [ "$prev" = -r ]; then a=$(( a / gens )); fi
    args+=("$a"); prev=$a
  done
  set -- "${args[@]}"
  i=0
  for g in $(expand_cpus "$GEN_CPUS"); do
    # with several CPUs in GEN_CPUS but one generator wanted (GEN_CPUS=0,1 under nice), the
    # generator gets the whole list when GEN_ONE=1
    if [ "${GEN_ONE:-0}" = 1 ]; then g=$GEN_CPUS; fi
    ip netns exec gen "${nice_cmd[@]}" taskset -c "$g" "$BLAST" -s 10.99.0.1 -p "$port" -d "$qf" -l "$secs" -S 8 -W 1000000000 "$@" >"$tmp/$i" &
    i=$((i + 1))
    [ "${GEN_ONE:-0}" = 1 ] && break
  done
  wait
  c1=$(ticks); n1=$(napi_ticks); t1=$(date +%s.%N)
  busy="" per=""
  for c in $cores; do
    read -r b1 t1c < <(cpu_jiffies "$c")
    pc=$(python3 -c "print('%.0f' % (100.0*($b1-${b0[$c]})/max(1,($t1c-${t0c[$c]}))))")
    busy="$busy $pc"; per="$per${per:+/}$c:$pc%"
  done
  out=$(cat "$tmp"/* | awk '{for (i = 1; i <= NF; i++) {split($i, kv, "="); v[kv[1]] += kv[2]; if (kv[1] == "duration" && kv[2] > d) d = kv[2]}}
      END {printf "sent=%d answered=%d duration=%.3f answered_qps=%.0f timeouts=%d loss_pct=%.3f offered_qps=%.0f",
           v["sent"], v["answered"], d, v["answered"] / d, v["timeouts"], v["sent"] ? 100.0 * (v["sent"] - v["answered"]) / v["sent"] : 0, v["sent"] / d}')
  rm -rf "$tmp"
  read -r dq1 dr1 ds1 dg1 < <(drops)
  out="$out drops=ring_q:$((dq1 - dq0))/ring_r:$((dr1 - dr0))/sock_srv:$((ds1 - ds0))/sock_gen:$((dg1 - dg0))"
  if [ "$FAIR" = 1 ]; then check_fair "$pids" || { echo "UNFAIR: a thread moved during the run" >&2; exit 3; }; fi
  name=${NAME:-$(basename "$(readlink /proc/"${pids%%,*}"/exe)")}
  echo "$name $out server_cpu=$(python3 -c "print('%.0f%%' % (100.0*($c1-$c0)/$hz/($t1-$t0)))") napi_cpu=$(python3 -c "print('%.0f%%' % (100.0*($n1-$n0)/$hz/($t1-$t0)))") core_busy=$(echo $busy | awk '{s = 0; for (i = 1; i <= NF; i++) s += $i; print s}')% per_core=$per"
  ;;
*) echo "usage: $0 up [QUEUES] | down | pin | check PID[,PID..] | measure PID[,PID..] PORT QUERYFILE [SECONDS] [blast options]" >&2; exit 2;;
esac
