#!/usr/bin/env bash
# Runs a command inside a private mDNS world: its own network namespace with
# only loopback (multicast on), its own system bus and its own avahi-daemon.
# Nothing inside can reach a real network or the machine's own daemons.
#
#   scripts/mdns-world.sh COMMAND [ARGS...]
#
# Inside, TESK_WORLD_AVAHI_CMD holds the command line that (re)starts the
# world's avahi-daemon, so a test can stop and restart it.
# scripts/mdns-lan.sh is the same with several hosts on a private LAN.
set -euo pipefail
source "$(dirname "$0")/world-lib.sh"

if [[ "${1:-}" != "--inside" ]]; then
    [[ $# -gt 0 ]] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
    world_enter "$0" "$@"
fi
shift

ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo
# A real device answers a probe from its own address. The world's one
# responder answers from 127.0.0.1 whatever address was asked, so a probe
# to a device address is handed to it there, and its answer goes back
# under the address asked.
nft -f - <<'NFT'
table ip tesk_probe {
    chain output {
        type nat hook output priority -100;
        ip daddr 127.0.0.0/8 ip daddr != 127.0.0.1 udp dport 5353 dnat to 127.0.0.1
    }
}
NFT

cmd_pid=""
# The command goes first and gets a few seconds, so that whatever it
# published can still be withdrawn while the daemons run.
cleanup() {
    if [[ -n "$cmd_pid" ]] && kill -TERM "$cmd_pid" 2>/dev/null; then
        for _ in $(seq 50); do kill -0 "$cmd_pid" 2>/dev/null || break; sleep 0.1; done
    fi
    world_stop_daemons
    # This shell is the world's init: everything left in it ends with it.
}
trap cleanup EXIT
trap 'exit 143' TERM INT

world_start_daemons lo tesk-world

"$@" &
cmd_pid=$!
wait "$cmd_pid"
