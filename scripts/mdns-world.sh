#!/usr/bin/env bash
# Runs a command inside a private mDNS world: its own network namespace with
# only loopback (multicast on), its own system bus and its own avahi-daemon.
# Nothing inside can reach a real network or the machine's own daemons.
#
#   scripts/mdns-world.sh COMMAND [ARGS...]
#
# Inside, TESK_WORLD_AVAHI_CMD holds the command line that (re)starts the
# world's avahi-daemon, so a test can stop and restart it.
set -euo pipefail

if [[ "${1:-}" != "--inside" ]]; then
    [[ $# -gt 0 ]] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
    # Namespaces and the daemons need root; keep the display and the like.
    [[ $EUID -eq 0 ]] || exec sudo --preserve-env "$0" "$@"
    # unshare ignores SIGINT/SIGTERM while it waits, so it runs in the
    # background and this shell forwards the signals to the world's init.
    unshare --net --mount --pid --fork --mount-proc --kill-child \
        bash "$0" --inside "$@" &
    unshare_pid=$!
    forward() {
        local inner
        inner=$(pgrep -P "$unshare_pid" | head -n1 || true)
        [[ -n "$inner" ]] && kill -TERM "$inner" 2>/dev/null || true
    }
    trap forward INT TERM
    status=0
    while true; do
        wait "$unshare_pid" && status=0 || status=$?
        # wait returns >128 when a trapped signal interrupts it
        kill -0 "$unshare_pid" 2>/dev/null || break
    done
    exit "$status"
fi
shift

ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo

mount -n -t tmpfs tmpfs /run/dbus
mkdir -p /run/avahi-daemon
mount -n -t tmpfs tmpfs /run/avahi-daemon

cat > /run/dbus/world-bus.conf <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF

# Large fleets need more objects per client, entries per group and cache.
cat > /run/avahi-daemon/avahi-daemon.conf <<'CONF'
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=10000
cache-entries-max=65536
objects-per-client-max=16384
entries-per-entry-group-max=64
clients-max=256
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=no
CONF

cmd_pid=""
dbus_pid=""
# The command goes first and gets a few seconds, so that whatever it
# published can still be withdrawn while the daemons run.
cleanup() {
    if [[ -n "$cmd_pid" ]] && kill -TERM "$cmd_pid" 2>/dev/null; then
        for _ in $(seq 50); do kill -0 "$cmd_pid" 2>/dev/null || break; sleep 0.1; done
    fi
    local avahi_pid
    avahi_pid=$(cat /run/avahi-daemon/pid 2>/dev/null || true)
    [[ -n "$avahi_pid" ]] && kill -TERM "$avahi_pid" 2>/dev/null || true
    [[ -n "$dbus_pid" ]] && kill -TERM "$dbus_pid" 2>/dev/null || true
    # This shell is the world's init: everything left in it ends with it.
}
trap cleanup EXIT
trap 'exit 143' TERM INT

dbus-daemon --config-file=/run/dbus/world-bus.conf --nofork --nopidfile 2>/run/dbus/dbus-daemon.log &
dbus_pid=$!

export TESK_WORLD_AVAHI_CMD="avahi-daemon -f /run/avahi-daemon/avahi-daemon.conf --no-drop-root --no-chroot --no-rlimits --no-proc-title -D"
for _ in $(seq 50); do [[ -S /run/dbus/system_bus_socket ]] && break; sleep 0.1; done
$TESK_WORLD_AVAHI_CMD

running=no
for _ in $(seq 100); do
    if dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
        org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'; then
        running=yes; break
    fi
    sleep 0.1
done
if [[ $running != yes ]]; then
    echo "mdns-world: avahi-daemon did not start" >&2
    exit 1
fi

"$@" &
cmd_pid=$!
wait "$cmd_pid"
