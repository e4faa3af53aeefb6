#!/usr/bin/env bash
# What the tool costs at scale: for each fleet size, the CPU share (process
# CPU time over wall time, in % of one core) of the tool and of
# avahi-daemon + dbus-daemon while the tool runs, then of the daemons alone
# once the tool has ended.
# Runs itself inside the isolated world; the fleet's rssi drifts, and the
# tool runs offscreen with accessibility off.
#
#   bench/cpu-share.sh [--build DIR] [--seconds S] [--warmup S] [--lan] [SIZES...]
#
# Defaults: build/, 30 s per measurement, 30 s for the tool to settle,
# sizes 100 500 1000. In the single-host world the devices share the PC's
# avahi-daemon, so "daemons" also carries their side of the traffic (their
# announcements, their answers to the tool's probes). With --lan the fleet
# is spread over device hosts of the test LAN (at most 200 devices each) and
# "daemons" are the PC's own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/fleet-lib.sh"

build=$root/build
seconds=30
warmup=30
while [[ $# -gt 0 ]]; do
    case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --inside) inside=yes; shift ;;
    --lan) lan=yes; shift ;;
    *) break ;;
    esac
done
sizes=("${@:-}")
[[ -n "${sizes[0]}" ]] || sizes=(100 500 1000)

largest=$(printf '%s\n' "${sizes[@]}" | sort -n | tail -n1)
hosts=$(fleet_hosts "$largest")
if [[ "${inside:-}" != yes ]]; then
    world=("$root/scripts/mdns-world.sh")
    [[ "${lan:-}" == yes ]] && world=("$root/scripts/mdns-lan.sh" --hosts "$hosts" --addresses "$fleet_per_host")
    exec "${world[@]}" "$0" --inside ${lan:+--lan} --build "$build" --seconds "$seconds" \
        --warmup "$warmup" "${sizes[@]}"
fi

ticks=$(getconf CLK_TCK)

# CPU ticks (user + system) used so far by the given processes.
cpu_ticks() {
    local total=0 pid fields
    for pid in "$@"; do
        read -r -a fields < <(sed 's/^.*) //' "/proc/$pid/stat")
        # After the command name: state is field 0, utime 11, stime 12.
        total=$((total + fields[11] + fields[12]))
    done
    echo "$total"
}

# Share in % of one core over `seconds`, for each group of pids given as
# comma-separated lists.
measure() {
    local group before=() after=() start end
    start=$(date +%s.%N)
    for group in "$@"; do before+=("$(cpu_ticks ${group//,/ })"); done
    sleep "$seconds"
    for group in "$@"; do after+=("$(cpu_ticks ${group//,/ })"); done
    end=$(date +%s.%N)
    local i
    for i in "${!before[@]}"; do
        awk -v d=$((after[i] - before[i])) -v t="$ticks" -v s="$start" -v e="$end" \
            'BEGIN { printf "%.1f ", 100 * d / t / (e - s) }'
    done
    echo
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

# This host's avahi-daemon and dbus-daemon, comma-separated.
own_daemons() {
    local net pid bus=""
    net=$(readlink /proc/self/ns/net)
    for pid in $(pgrep -x dbus-daemon); do
        [[ "$(readlink "/proc/$pid/ns/net")" == "$net" ]] && bus=$pid
    done
    echo "$(cat /run/avahi-daemon/pid),$bus"
}

workdir=$(mktemp -d)
trap 'fleet_stop; rm -rf "$workdir"' EXIT
cd "$workdir"

printf '%-6s %-12s %-14s %-14s %-8s %-10s %s\n' devices "daemons-only" "daemons+tool" "tool" "added" "sim" "load(1/5/15) before / after"
for size in "${sizes[@]}"; do
    counts=("$size")
    [[ "${lan:-}" == yes ]] && mapfile -t counts < <(fleet_spread "$size" "$hosts")
    fleet_start "$build" "${counts[@]}"
    daemons=$(own_daemons)
    load_before=$(load)
    QT_QPA_PLATFORM=offscreen QT_ACCESSIBILITY=0 NO_AT_BRIDGE=1 "$build/main_window/tesk-tool" > tool.out 2>&1 &
    tool=$!
    sleep "$warmup"
    read -r with tool_share sim_share < <(measure "$daemons" "$tool" "$(IFS=,; echo "${fleet_pids[*]}")")
    kill -TERM "$tool"
    wait "$tool" || true
    # The baseline comes last: a large fleet's first announcements go on
    # for a while, which would count against the tool if measured first.
    sleep 10
    read -r alone _ < <(measure "$daemons")
    load_after=$(load)
    fleet_stop

    added=$(awk -v a="$alone" -v w="$with" -v t="$tool_share" 'BEGIN { printf "%.1f", t + w - a }')
    printf '%-6s %-12s %-14s %-14s %-8s %-10s %s / %s\n' "$size" "$alone%" "$with%" "$tool_share%" "$added%" \
        "$sim_share%" "$load_before" "$load_after"
done
