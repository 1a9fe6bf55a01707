# Shared by run_xdp.sh and noise.sh (source it; bash): the shared harness's helpers (lib.sh,
# rabbit.sh), the benchmarked nodes' broker, and the node's configuration on the veth pair.
HERE=${HERE:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)}
SHARED=${SHARED_BENCH:-/work/shared/bench}
BENCH=$SHARED . "$SHARED/lib.sh"
. "$SHARED/rabbit.sh"
CAP=$HERE/capacity_xdp.sh

# The broker on 127.0.0.1:5672: rabbit_start / rabbit_stop, but the stop ends only an epmd that
# appeared while our own broker started. Other brokers on this machine (test services, other
# tests) register with an epmd too, and one of theirs that starts while ours runs must survive.
xbench_rabbit_start() {
    local before; before=" $(pidof epmd) "
    rabbit_start || return 1
    MY_EPMD=""
    local p; for p in $(pidof epmd); do case $before in *" $p "*) ;; *) MY_EPMD="$MY_EPMD $p";; esac; done
}
xbench_rabbit_stop() {
    [ -n "${RMQ_PID:-}" ] || return 0
    EPMD_BEFORE=$(pidof epmd)   # rabbit_stop leaves every epmd listed here alone
    rabbit_stop
    local p; for p in ${MY_EPMD:-}; do kill "$p" 2>/dev/null; done
    MY_EPMD=""
}

# The shared harness's node config (node_yaml) on 10.99.0.1 with its own queue name and metrics
# address, plus the XDP keys when xdpqueues is given.
node_yaml_veth() {  # sqlite port metricsport queue [xdpqueues]
    local app="  MetricsAddr: \"127.0.0.1:$3\""
    [ -n "${5:-}" ] && app="$app\n  XDPInterface: \"vsrv\"\n  XDPQueues: $5"
    NODE_EXTRA_YAML="" node_yaml "$1" "$2" |
        sed -e "s|\"127.0.0.1:$2\"|\"10.99.0.1:$2\"|" -e "s|QueueName: \"bench\"|QueueName: \"$4\"|" -e "/^App:/a\\
$app"
}
