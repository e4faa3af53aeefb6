#!/usr/bin/env bash
# Relay -> table latency, run by bench_lan (see bench_lan.cpp).
#
#   bench/lan-bench.sh [--build DIR] [BENCH_LAN_OPTIONS...]
#   bench/lan-bench.sh [--build DIR] --live N [--loopback] [--samples K]
#   bench/lan-bench.sh [--build DIR] --live N --flood none|announce|malformed [--samples K]
#
# The first form measures it with 0, 3 and 20 dead devices, and the time
# from a host's link loss to its devices' removal, on the test LAN of
# scripts/mdns-lan.sh: host 1 runs 3 live devices, host 2 the 3 that die
# first, host 3 the 17 that die next, e.g.
#   bench/lan-bench.sh --phase-seconds 240 --removal-cap 120 --samples 20
# The second measures it with N live devices (rssi drifting) spread over
# device hosts of the test LAN, at most 200 each, each sample on a random
# one of them; with --loopback all N run on loopback in the single-host
# world (scripts/mdns-world.sh) instead, e.g.
#   bench/lan-bench.sh --live 500 --samples 100
# The third adds a device host after the fleet's that sends junk to the
# mDNS group (tools/mdns-junk, 10000 packets a second: announcements of
# made-up devices, or malformed DNS; "none" sends nothing) while the
# samples run, and also times each sample from the device's announcement
# on the wire, e.g.
#   bench/lan-bench.sh --live 3 --flood announce --samples 60
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/fleet-lib.sh"

build=$root/build
live=""
loopback=""
flood=""
inside=""
while [[ $# -gt 0 ]]; do
    case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --live) live=$2; shift 2 ;;
    --loopback) loopback=yes; shift ;;
    --flood) flood=$2; shift 2 ;;
    --inside) inside=yes; shift ;;
    *) break ;;
    esac
done
[[ -z "$loopback" || -n "$live" ]] || { echo "lan-bench: --loopback needs --live N" >&2; exit 2; }
[[ -z "$flood" || ( -n "$live" && -z "$loopback" ) ]] || { echo "lan-bench: --flood needs --live N on the LAN" >&2; exit 2; }

counts=(3 3 17)
bench=("$build/bench/bench_lan" "$@")
if [[ -n "$live" ]]; then
    counts=("$live")
    [[ -z "$loopback" ]] && mapfile -t counts < <(fleet_spread "$live" "$(fleet_hosts "$live")")
    bench=("$build/bench/bench_lan" --live ${loopback:+--loopback} ${flood:+--flood "$flood"} "$@")
fi
# The junk's host comes after the fleet's.
hosts=${#counts[@]}
[[ -z "$flood" ]] || hosts=$((hosts + 1))

if [[ -z "$inside" ]]; then
    world=("$root/scripts/mdns-world.sh")
    [[ -z "$loopback" ]] && world=("$root/scripts/mdns-lan.sh" --hosts "$hosts" \
        --addresses "$(printf '%s\n' "${counts[@]}" | sort -n | tail -n1)")
    exec "${world[@]}" "$0" --inside --build "$build" ${live:+--live "$live"} ${loopback:+--loopback} \
        ${flood:+--flood "$flood"} "$@"
fi

workdir=$(mktemp -d)
trap 'fleet_stop; rm -rf "$workdir"' EXIT
cd "$workdir"
fleet_start "$build" "${counts[@]}"
# A device host that the junk reaches spends itself on it and announces
# late or not at all: that is the device's delay, not the tool's.
if [[ -n "$flood" ]]; then
    for host in $(seq 1 "${#counts[@]}"); do $TESK_LAN_SHIELD "$host" "10.77.$hosts.1"; done
fi

echo "load (1/5/15 min) before: $(cut -d' ' -f1-3 /proc/loadavg)"
QT_QPA_PLATFORM=offscreen QT_ACCESSIBILITY=0 NO_AT_BRIDGE=1 "${bench[@]}" "${counts[@]}"
echo "load (1/5/15 min) after: $(cut -d' ' -f1-3 /proc/loadavg)"
