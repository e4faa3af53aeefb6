#!/usr/bin/env bash
# Runs a command on the PC of a private LAN: host 0 (the PC) and device
# hosts 1..N, each with its own network and mount namespace, system bus and
# avahi-daemon, joined by veth pairs on a bridge in the PC. The whole LAN
# lives in one private namespace: no real interface is touched and nothing
# outlives the run.
#
#   scripts/mdns-lan.sh [--hosts N] [--addresses M] COMMAND [ARGS...]
#
#   --hosts N      device hosts (default 2, at most 50)
#   --addresses M  device addresses per device host (default 8, at most 200)
#
# Addresses (all in 10.77.0.0/16): the PC is 10.77.0.1 on its bridge `br0`;
# device host i is 10.77.i.1 on its link `eth0`, which also holds the
# device addresses 10.77.i.10, 10.77.i.11, ... The PC's end of host i's link
# is `vpci`.
#
# The command and everything it starts see these command lines (append the
# host number i, 0 for the PC):
#   TESK_LAN_ON_HOST i CMD...  runs CMD on host i, in the current directory,
#                              with TESK_LAN_INTERFACE (its link) and
#                              TESK_LAN_FIRST_ADDRESS (its first device
#                              address) set
#   TESK_LAN_CUT i             takes host i off the LAN without a goodbye
#                              (its link goes down at the PC's end)
#   TESK_LAN_MEND i            puts it back
#   TESK_LAN_KILL_AVAHI i      SIGKILLs host i's avahi-daemon (no goodbye)
#   TESK_LAN_LOSSY i [PCT]     host i drops PCT % (default 20) of the
#                              packets it receives and of those it sends
#   TESK_LAN_LOSSLESS i        ends that
# and TESK_LAN_HOSTS (N) and TESK_WORLD_AVAHI_CMD, which restarts the
# avahi-daemon of the host it runs on (use it through TESK_LAN_ON_HOST).
set -euo pipefail
self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
source "$(dirname "$self")/world-lib.sh"

lan_dir=/run/tesk-lan
lan_prefix=10.77
first_device_octet=10

usage() {
    echo "usage: $0 [--hosts N] [--addresses M] COMMAND [ARGS...]" >&2
    exit 2
}

keeper_of() {
    [[ "$1" =~ ^[0-9]+$ && -e "$lan_dir/h$1.pid" ]] || { echo "mdns-lan: no host $1" >&2; exit 2; }
    cat "$lan_dir/h$1.pid"
}

# Runs a command in host $1's namespaces, from the current directory.
on_host() {
    local index=$1
    shift
    local interface=eth0
    [[ $index -eq 0 ]] && interface=br0
    exec nsenter --target "$(keeper_of "$index")" --net --mount -- \
        env -C "$PWD" TESK_LAN_HOST="$index" TESK_LAN_INTERFACE="$interface" \
        TESK_LAN_FIRST_ADDRESS="$lan_prefix.$index.$first_device_octet" "$@"
}

# The life of one host: its daemons start once the LAN has wired it.
run_host() {
    local index=$1 interface=eth0 name=tesk-dev$1
    [[ $index -eq 0 ]] && { interface=br0; name=tesk-pc; }
    local sleeper=""
    trap 'world_stop_daemons; [[ -n "$sleeper" ]] && kill "$sleeper"; exit 0' TERM INT
    for _ in $(seq 600); do [[ -e "$lan_dir/h$index.wired" ]] && break; sleep 0.05; done
    world_start_daemons "$interface" "$name"
    touch "$lan_dir/h$index.ready"
    sleep infinity &
    sleeper=$!
    wait "$sleeper"
}

loss_rules() {
    local percent=$1
    cat <<NFT
table inet tesk_loss {
    chain input { type filter hook input priority 0; numgen random mod 100 < $percent drop; }
    chain output { type filter hook output priority 0; numgen random mod 100 < $percent drop; }
}
NFT
}

# A real device answers a probe from its own address. A host's one
# responder answers from the address added last to its link, whatever
# address was asked, so a probe to a device address is handed to it there,
# and its answer goes back under the address asked.
probe_rules() {
    local host="$lan_prefix.$1"
    local last="$host.$((first_device_octet + addresses - 1))"
    cat <<NFT
table ip tesk_probe {
    chain prerouting {
        type nat hook prerouting priority -100;
        ip daddr $host.$first_device_octet-$last udp dport 5353 dnat to $last
    }
}
NFT
}

case "${1:-}" in
--on) [[ $# -ge 3 ]] || usage; on_host "$2" "${@:3}" ;;
--cut) on_host 0 ip link set "vpc$2" down ;;
--mend) on_host 0 ip link set "vpc$2" up ;;
--kill-avahi)
    pid=$(nsenter --target "$(keeper_of "$2")" --mount -- cat /run/avahi-daemon/pid)
    kill -KILL "$pid"; exit ;;
--lossy)
    percent=${3:-20}
    [[ "$percent" =~ ^[0-9]+$ && $percent -le 100 ]] || usage
    loss_rules "$percent" | on_host "$2" nft -f -; exit ;;
--lossless) on_host "$2" nft delete table inet tesk_loss ;;
--host) run_host "$2"; exit ;;
--inside) shift ;;
*) world_enter "$self" "$@" ;;
esac

hosts=2
addresses=8
while [[ $# -gt 0 ]]; do
    case "$1" in
    --hosts) [[ "${2:-}" =~ ^[0-9]+$ && $2 -ge 1 && $2 -le 50 ]] || usage; hosts=$2; shift 2 ;;
    --addresses) [[ "${2:-}" =~ ^[0-9]+$ && $2 -ge 1 && $2 -le 200 ]] || usage; addresses=$2; shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
    esac
done
[[ $# -gt 0 ]] || usage

ip link set lo up
# A /run of the LAN's own: the hosts' daemons and the LAN's records.
mount -n -t tmpfs tmpfs /run
mkdir -p "$lan_dir" /run/dbus

cmd_pid=""
keepers=()
# The command goes first, so that whatever it published can be withdrawn
# while the daemons run; then the hosts stop their daemons.
cleanup() {
    if [[ -n "$cmd_pid" ]] && kill -TERM "$cmd_pid" 2>/dev/null; then
        for _ in $(seq 50); do kill -0 "$cmd_pid" 2>/dev/null || break; sleep 0.1; done
    fi
    for pid in "${keepers[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for _ in $(seq 30); do
        local alive=no
        for pid in "${keepers[@]}"; do kill -0 "$pid" 2>/dev/null && alive=yes; done
        [[ $alive == no ]] && break
        sleep 0.1
    done
    # This shell is the LAN's init: everything left in it ends with it.
}
trap cleanup EXIT
trap 'exit 143' TERM INT

lan_net=$(readlink /proc/self/ns/net)
for index in $(seq 0 "$hosts"); do
    unshare --net --mount --propagation private bash "$self" --host "$index" &
    keepers+=($!)
    echo $! > "$lan_dir/h$index.pid"
done
# Until unshare has run, a host's pid still stands for the LAN's own network.
for pid in "${keepers[@]}"; do
    for _ in $(seq 100); do
        [[ "$(readlink "/proc/$pid/ns/net")" != "$lan_net" ]] && break
        sleep 0.02
    done
done

wire() {
    nsenter --target "${keepers[$1]}" --net -- ip -batch -
}

wire 0 <<IP
link set lo up
link add br0 type bridge mcast_snooping 0
address add $lan_prefix.0.1/16 dev br0
link set br0 up
IP
for index in $(seq 1 "$hosts"); do
    ip link add "vpc$index" type veth peer name "eth0-$index"
    ip link set "vpc$index" netns "${keepers[0]}"
    ip link set "eth0-$index" netns "${keepers[$index]}"
    echo "link set vpc$index master br0 up" | wire 0
    {
        echo "link set lo up"
        echo "link set eth0-$index name eth0"
        echo "address add $lan_prefix.$index.1/16 dev eth0"
        for k in $(seq 0 $((addresses - 1))); do
            echo "address add $lan_prefix.$index.$((first_device_octet + k))/16 dev eth0"
        done
        echo "link set eth0 up"
        echo "route add 224.0.0.0/4 dev eth0"
    } | wire "$index"
    probe_rules "$index" | nsenter --target "${keepers[$index]}" --net -- nft -f -
done
for index in $(seq 0 "$hosts"); do touch "$lan_dir/h$index.wired"; done

for index in $(seq 0 "$hosts"); do
    for _ in $(seq 200); do
        [[ -e "$lan_dir/h$index.ready" ]] && break
        kill -0 "${keepers[$index]}" 2>/dev/null || break
        sleep 0.05
    done
    [[ -e "$lan_dir/h$index.ready" ]] || { echo "mdns-lan: host $index did not start" >&2; exit 1; }
done

export TESK_LAN_HOSTS=$hosts
export TESK_LAN_ON_HOST="$self --on"
export TESK_LAN_CUT="$self --cut"
export TESK_LAN_MEND="$self --mend"
export TESK_LAN_KILL_AVAHI="$self --kill-avahi"
export TESK_LAN_LOSSY="$self --lossy"
export TESK_LAN_LOSSLESS="$self --lossless"

"$self" --on 0 "$@" &
cmd_pid=$!
wait "$cmd_pid"
