#!/usr/bin/env bash
# What the tool costs at scale: for each fleet size, the CPU share (process
# CPU time over wall time, in % of one core) of avahi-daemon + dbus-daemon
# without the tool, then of the tool and of the daemons while the tool runs.
# Runs itself inside the isolated world; the fleet's rssi drifts, and the
# tool runs offscreen with accessibility off.
#
#   bench/cpu-share.sh [--build DIR] [--seconds S] [--warmup S] [SIZES...]
#
# Defaults: build/, 30 s per measurement, 30 s for the tool to settle,
# sizes 100 500 1000.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build=$root/build
seconds=30
warmup=30
while [[ $# -gt 0 ]]; do
    case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --inside) inside=yes; shift ;;
    *) break ;;
    esac
done
sizes=("${@:-}")
[[ -n "${sizes[0]}" ]] || sizes=(100 500 1000)

if [[ "${inside:-}" != yes ]]; then
    exec "$root/scripts/mdns-world.sh" "$0" --inside --build "$build" --seconds "$seconds" \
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

workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
cd "$workdir"

printf '%-6s %-12s %-14s %-14s %-8s %-10s %s\n' devices "daemons-only" "daemons+tool" "tool" "added" "sim" "load(1/5/15) before / after"
for size in "${sizes[@]}"; do
    "$build/tools/tesk-sim" --count "$size" > sim.out 2>&1 &
    sim=$!
    for _ in $(seq 1200); do grep -q 'devices ready' sim.out && break; sleep 0.1; done
    grep -q 'devices ready' sim.out || { echo "cpu-share: the fleet of $size did not start" >&2; cat sim.out >&2; exit 1; }
    sleep 5
    daemons="$(cat /run/avahi-daemon/pid),$(pgrep -x dbus-daemon | paste -sd,)"
    load_before=$(load)
    read -r alone _ < <(measure "$daemons")

    QT_QPA_PLATFORM=offscreen QT_ACCESSIBILITY=0 NO_AT_BRIDGE=1 "$build/main_window/tesk-tool" > tool.out 2>&1 &
    tool=$!
    sleep "$warmup"
    read -r with tool_share sim_share < <(measure "$daemons" "$tool" "$sim")
    load_after=$(load)
    kill -TERM "$tool"
    wait "$tool" || true
    kill -TERM "$sim"
    wait "$sim" || true

    added=$(awk -v a="$alone" -v w="$with" -v t="$tool_share" 'BEGIN { printf "%.1f", t + w - a }')
    printf '%-6s %-12s %-14s %-14s %-8s %-10s %s / %s\n' "$size" "$alone%" "$with%" "$tool_share%" "$added%" \
        "$sim_share%" "$load_before" "$load_after"
done
