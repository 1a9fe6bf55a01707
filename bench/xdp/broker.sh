# The benchmarked nodes' RabbitMQ broker on 127.0.0.1:5672 (source it after the shared rabbit.sh):
# xbench_rabbit_start / xbench_rabbit_stop wrap rabbit_start / rabbit_stop, but the stop ends only
# an epmd that appeared while our own broker started. Other brokers on this machine (test
# services, other helpers' tests) register with an epmd too, and one of theirs that starts while
# ours runs must survive our stop.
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
