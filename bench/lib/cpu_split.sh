# Sourced by the benchmark scripts: splits the processors this shell may run
# on into two halves, the first for the servers (ours and the peer, pinned to
# the same ones so that neither gets more of the machine), the second for the
# load generators. BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS (taskset lists,
# "2-5" or "2,4") override either.
# split_cpus sets server_pin and client_pin, command prefixes to write
# unquoted before a command ("$server_pin nginx ..."); taskset executes the
# command itself, so "$!" of a pinned command started with "&" is its own
# pid. With fewer than two processors, or without taskset, both are empty
# and nothing is pinned.
split_cpus() {
    server_cpus=${BENCH_SERVER_CPUS:-}
    client_cpus=${BENCH_CLIENT_CPUS:-}
    server_pin=
    client_pin=
    command -v taskset >/dev/null 2>&1 || return 0
    # shellcheck disable=SC2046
    set -- $(/usr/bin/python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')
    half=$(( $# / 2 ))
    if [ "$half" -ge 1 ]; then
        first= second= i=0
        for cpu in "$@"; do
            if [ $i -lt $half ]; then first="${first:+$first,}$cpu"; else second="${second:+$second,}$cpu"; fi
            i=$((i + 1))
        done
        server_cpus=${server_cpus:-$first}
        client_cpus=${client_cpus:-$second}
    fi
    [ -n "$server_cpus" ] && server_pin="taskset -c $server_cpus"
    [ -n "$client_cpus" ] && client_pin="taskset -c $client_cpus"
    return 0
}
