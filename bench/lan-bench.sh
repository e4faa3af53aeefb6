#!/usr/bin/env bash
# Relay -> table latency with 0, 3 and 20 dead devices, and the time from a
# host's link loss to its devices' removal, on the test LAN of
# scripts/mdns-lan.sh: host 1 runs 3 live devices, host 2 the 3 that die
# first, host 3 the 17 that die next (see bench_lan.cpp for the phases).
#
#   bench/lan-bench.sh [--build DIR] [BENCH_LAN_OPTIONS...]
#
# e.g. bench/lan-bench.sh --phase-seconds 240 --removal-cap 120 --samples 20
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build=$root/build
if [[ "${1:-}" == --build ]]; then
    build=$(cd "$2" && pwd)
    shift 2
fi

live=3
dead=(3 17)

if [[ -z "${TESK_LAN_ON_HOST:-}" ]]; then
    exec "$root/scripts/mdns-lan.sh" --hosts $((1 + ${#dead[@]})) --addresses 17 \
        "$0" --build "$build" "$@"
fi

sims=()
trap 'for pid in "${sims[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done; wait' EXIT
workdir=$(mktemp -d)
counts=("$live" "${dead[@]}")
for host in $(seq 1 ${#counts[@]}); do
    $TESK_LAN_ON_HOST "$host" "$build/tools/tesk-sim" --interface eth0 --first-address "10.77.$host.10" \
        --first-index $(((host - 1) * 100)) --count "${counts[host - 1]}" > "$workdir/sim$host.out" 2>&1 &
    sims+=($!)
done
for host in $(seq 1 ${#counts[@]}); do
    for _ in $(seq 300); do grep -q 'devices ready' "$workdir/sim$host.out" && break; sleep 0.1; done
    grep -q 'devices ready' "$workdir/sim$host.out" || { cat "$workdir/sim$host.out" >&2; exit 1; }
done

echo "load (1/5/15 min) before: $(cut -d' ' -f1-3 /proc/loadavg)"
(cd "$workdir" && QT_QPA_PLATFORM=offscreen QT_ACCESSIBILITY=0 NO_AT_BRIDGE=1 \
    "$build/bench/bench_lan" "$@" "$live" "${dead[@]}")
echo "load (1/5/15 min) after: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -rf "$workdir"
