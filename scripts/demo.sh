#!/usr/bin/env bash
# Installs what is missing, builds, and opens tesk-tool on a simulated fleet
# of eight devices (the last one drops off the network now and then), all
# inside a private mDNS world that no packet leaves.
#
#   scripts/demo.sh                      the window on your display ($DISPLAY)
#   scripts/demo.sh --screenshot FILE    no display needed: runs on a virtual
#                                        one, saves a screenshot, and stops
#
# The tool writes its log.txt in build/demo/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build"

if [[ "${1:-}" == "--in-world" ]]; then
    shift
    screenshot=${1:-}
    pids=()
    # Last started, first stopped, each waited for: the tool must be gone
    # before its virtual display, or it reports a broken X11 connection.
    stop_all() {
        local i
        for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
            kill "${pids[i]}" 2>/dev/null || true
            wait "${pids[i]}" 2>/dev/null || true
        done
    }
    trap stop_all EXIT
    if [[ -z "${XDG_RUNTIME_DIR:-}" ]]; then
        export XDG_RUNTIME_DIR=$(mktemp -d)
    fi

    if [[ -n "$screenshot" ]]; then
        Xvfb :99 -screen 0 1400x800x24 -nolisten tcp >/dev/null 2>&1 &
        pids+=($!)
        export DISPLAY=:99
        for _ in $(seq 50); do [[ -S /tmp/.X11-unix/X99 ]] && break; sleep 0.1; done
    fi

    ready=$(mktemp)
    "$build_dir/tools/tesk-sim" --count 8 --fault 7:flap >"$ready" &
    pids+=($!)
    for _ in $(seq 300); do grep -q ready "$ready" && break; sleep 0.1; done
    grep -q ready "$ready" || { echo "demo: the simulator did not start" >&2; exit 1; }
    cat "$ready"

    mkdir -p "$build_dir/demo"
    cd "$build_dir/demo"
    "$build_dir/main_window/tesk-tool" &
    tool_pid=$!
    pids+=("$tool_pid")
    if [[ -z "$screenshot" ]]; then
        wait "$tool_pid"
        exit $?
    fi
    sleep 5
    # The window sits at the top left of the virtual screen.
    import -window root png:- | convert - -trim +repage "$screenshot"
    echo "demo: screenshot saved to $screenshot"
    exit 0
fi

screenshot=""
if [[ "${1:-}" == "--screenshot" ]]; then
    [[ -n "${2:-}" ]] || { echo "usage: $0 [--screenshot FILE]" >&2; exit 2; }
    screenshot=$(realpath -m "$2")
elif [[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
    echo "demo: no display; run with --screenshot FILE to use a virtual one" >&2
    exit 2
fi

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$build_dir"
exec "$root/scripts/mdns-world.sh" "$0" --in-world "$screenshot"
