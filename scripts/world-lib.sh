# Shared by the isolated worlds (mdns-world.sh, mdns-lan.sh); source it.
#
# world_enter SCRIPT ARGS...   runs `bash SCRIPT --inside ARGS...` as the init
#                              of a private network, mount and PID namespace,
#                              forwards SIGINT/SIGTERM to it and exits with
#                              its status. Everything inside ends with it.
# world_start_daemons IFACE HOSTNAME
#                              gives the current mount namespace its own
#                              system bus and avahi-daemon, working on IFACE
#                              only; sets dbus_pid.
# TESK_WORLD_AVAHI_CMD         (exported) the command line that (re)starts
#                              the avahi-daemon of the current mount namespace.
# world_stop_daemons           ends what world_start_daemons started.

world_enter() {
    local script=$1
    shift
    # Namespaces and the daemons need root; keep the display and the like.
    [[ $EUID -eq 0 ]] || exec sudo --preserve-env "$script" "$@"
    # unshare ignores SIGINT/SIGTERM while it waits, so it runs in the
    # background and this shell forwards the signals to the world's init.
    unshare --net --mount --pid --fork --mount-proc --kill-child \
        bash "$script" --inside "$@" &
    local unshare_pid=$!
    forward() {
        local inner
        inner=$(pgrep -P "$unshare_pid" | head -n1 || true)
        [[ -n "$inner" ]] && kill -TERM "$inner" 2>/dev/null || true
    }
    trap forward INT TERM
    local status=0
    while true; do
        wait "$unshare_pid" && status=0 || status=$?
        # wait returns >128 when a trapped signal interrupts it
        kill -0 "$unshare_pid" 2>/dev/null || break
    done
    exit "$status"
}

dbus_pid=""
export TESK_WORLD_AVAHI_CMD="avahi-daemon -f /run/avahi-daemon/avahi-daemon.conf --no-drop-root --no-chroot --no-rlimits --no-proc-title -D"

world_start_daemons() {
    local interface=$1 host_name=$2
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
    cat > /run/avahi-daemon/avahi-daemon.conf <<CONF
[server]
host-name=$host_name
use-ipv4=yes
use-ipv6=no
allow-interfaces=$interface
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

    dbus-daemon --config-file=/run/dbus/world-bus.conf --nofork --nopidfile 2>/run/dbus/dbus-daemon.log &
    dbus_pid=$!

    for _ in $(seq 50); do [[ -S /run/dbus/system_bus_socket ]] && break; sleep 0.1; done
    $TESK_WORLD_AVAHI_CMD

    for _ in $(seq 100); do
        if dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
            org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'; then
            return 0
        fi
        sleep 0.1
    done
    echo "world: avahi-daemon on $host_name did not start" >&2
    return 1
}

world_stop_daemons() {
    local avahi_pid
    avahi_pid=$(cat /run/avahi-daemon/pid 2>/dev/null || true)
    [[ -n "$avahi_pid" ]] && kill -TERM "$avahi_pid" 2>/dev/null || true
    [[ -n "$dbus_pid" ]] && kill -TERM "$dbus_pid" 2>/dev/null || true
}
