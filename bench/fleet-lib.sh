# Starts and stops the simulated fleets of the bench scripts (sourced). On
# the test LAN, device host i runs its devices from index (i-1)*1000, at the
# addresses 10.77.i.10 and up; without it (the single-host world) one fleet
# runs on loopback from 127.0.0.2. bench_lan.cpp places devices the same
# way. Each fleet writes sim<host>.out in the current directory.

fleet_per_host=200
fleet_pids=()

# fleet_hosts SIZE: how many device hosts SIZE devices need, at most
# fleet_per_host each.
fleet_hosts() {
    echo $((($1 + fleet_per_host - 1) / fleet_per_host))
}

# fleet_spread SIZE HOSTS: SIZE devices spread evenly over HOSTS hosts, one
# count a line.
fleet_spread() {
    local host
    for host in $(seq 1 "$2"); do echo $((($1 + $2 - host) / $2)); done
}

# fleet_start BUILD COUNT...: COUNT number i on device host i of the LAN, or
# off the LAN a single COUNT on this host. Returns once every fleet is ready.
fleet_start() {
    local build=$1 host=0 count out outs=()
    shift
    rm -f sim*.out
    for count in "$@"; do
        host=$((host + 1))
        [[ $count -gt 0 ]] || continue
        if [[ -z "${TESK_LAN_ON_HOST:-}" ]]; then
            outs+=(sim0.out)
            "$build/tools/tesk-sim" --count "$count" > sim0.out 2>&1 &
        else
            outs+=("sim$host.out")
            $TESK_LAN_ON_HOST "$host" "$build/tools/tesk-sim" --interface eth0 --first-address "10.77.$host.10" \
                --first-index $(((host - 1) * 1000)) --count "$count" > "sim$host.out" 2>&1 &
        fi
        fleet_pids+=($!)
    done
    # By name: a job may not have created its file yet.
    for out in "${outs[@]}"; do
        for _ in $(seq 1200); do grep -qs 'devices ready' "$out" && break; sleep 0.1; done
        grep -q 'devices ready' "$out" || { echo "the fleet did not start:" >&2; cat "$out" >&2; return 1; }
    done
}

fleet_stop() {
    [[ ${#fleet_pids[@]} -gt 0 ]] || return 0
    kill -TERM "${fleet_pids[@]}" 2>/dev/null || true
    wait "${fleet_pids[@]}" || true
    fleet_pids=()
}
