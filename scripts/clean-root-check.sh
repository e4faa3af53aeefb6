#!/usr/bin/env bash
# Installs the Debian package on a clean Debian 12 and runs it there. Builds
# a fresh root with mmdebstrap from the Debian sources this machine's apt
# uses (no other), installs the package with apt resolving its dependencies,
# and inside the root:
#   - runs `tesk-tool --version` and compares it with the package's version;
#   - starts the tool for a few seconds on a virtual display (Xvfb inside
#     the root) as an ordinary user, beside its own system bus and
#     avahi-daemon, and fails on a missing library, an early exit or any
#     output from the tool;
#   - reads back the desktop entry's Exec and finds its program.
# The tool runs in a private network namespace with only loopback.
# The packages downloaded are kept in /var/cache/tesk-tool/clean-root for
# the next run; apt takes a kept one only when it matches the index.
#   scripts/clean-root-check.sh [DEB]   (default: build-package/tesk-tool_*_amd64.deb)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deb=${1:-$(ls "$root"/build-package/tesk-tool_*_amd64.deb)}
deb=$(realpath "$deb")
[[ $EUID -eq 0 ]] || exec sudo "$0" "$deb"
# The root lives in memory: installing into it on disk costs minutes of
# syncing. A mount namespace of its own keeps that memory private and
# gives it back on exit.
[[ -n "${TESK_CLEAN_ROOT_MOUNTS:-}" ]] ||
    TESK_CLEAN_ROOT_MOUNTS=private exec unshare --mount --propagation private "$0" "$deb"

# The Debian entries among the sources apt reads here, as apt itself reads them.
mirrors=()
while read -r uri release component; do
    [[ "$uri" =~ ^https?://([^/]+\.)?debian\.org/ ]] && mirrors+=("deb $uri $release $component")
done < <(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Identifier: Packages' | sort -u)
if [[ ${#mirrors[@]} -eq 0 ]]; then
    echo "clean-root: apt here reads no Debian source" >&2
    exit 1
fi
printf 'clean-root: source %s\n' "${mirrors[@]}"

work=$(mktemp -d)
trap 'umount "$work"; rmdir "$work"' EXIT
mount -t tmpfs -o size=4g,mode=0755 tmpfs "$work"
export TMPDIR=$work
cp "$deb" "$work/"
package=$work/$(basename "$deb")

# Runs inside the root, in the private network.
cat > "$work/inside.sh" <<'INSIDE'
set -eu
fail() { echo "clean-root: $*" >&2; exit 1; }

version=$(tesk-tool --version)
packaged=$(dpkg-query -W -f='${Version}' tesk-tool)
[ "$version" = "$packaged" ] || fail "--version printed '$version', the package is $packaged"
echo "clean-root: tesk-tool --version: $version"

missing=$(ldd /usr/bin/tesk-tool | grep 'not found' || true)
[ -z "$missing" ] || fail "libraries missing: $missing"

mkdir -p /run/dbus
dbus-daemon --system --fork
for _ in $(seq 50); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.1; done
avahi-daemon -D
Xvfb :5 -nolisten tcp -screen 0 1280x800x24 >/tmp/xvfb.log 2>&1 &
for _ in $(seq 100); do [ -S /tmp/.X11-unix/X5 ] && break; sleep 0.1; done
[ -S /tmp/.X11-unix/X5 ] || { cat /tmp/xvfb.log; fail "Xvfb did not start"; }

# As a user of a desktop session would: a home and a runtime folder.
useradd --create-home tester
uid=$(id -u tester)
install -d -m 0700 -o tester -g tester "/run/user/$uid"
cd /home/tester
# setpriv becomes the tool itself, so that only the tool's output is read.
setpriv --reuid=tester --regid=tester --init-groups \
    env HOME=/home/tester DISPLAY=:5 XDG_RUNTIME_DIR="/run/user/$uid" tesk-tool >/tmp/tool.out 2>&1 &
tool=$!
sleep 5
kill -0 "$tool" 2>/dev/null || { cat /tmp/tool.out; fail "the tool ended by itself"; }
kill "$tool"
wait "$tool" 2>/dev/null || true
[ ! -s /tmp/tool.out ] || { cat /tmp/tool.out; fail "the tool printed the above"; }
echo "clean-root: the tool ran 5 s on Xvfb, silent"

exec_line=$(sed -n 's/^Exec=//p' /usr/share/applications/*.desktop)
program=$(command -v "${exec_line%% *}") || fail "Exec=$exec_line names no installed program"
[ "$program" = /usr/bin/tesk-tool ] || fail "Exec=$exec_line starts $program"
echo "clean-root: desktop entry Exec=$exec_line ($program)"
INSIDE

cache=/var/cache/tesk-tool/clean-root
mkdir -p "$cache"

start=$(date +%s)
# A stalled download must not hold a CI run for long.
timeout --kill-after=1m 20m mmdebstrap --mode=root --variant=apt --include=xvfb --skip=essential/unlink \
    --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
    --setup-hook="sync-in $cache /var/cache/apt/archives" \
    --customize-hook="copy-in $package $work/inside.sh /tmp" \
    --customize-hook="chroot \"\$1\" apt-get install -y --no-install-recommends '/tmp/$(basename "$package")'" \
    --customize-hook="unshare --net --pid --fork --kill-child --mount \
        sh -c 'ip link set lo up && mount -t proc proc \"\$1/proc\" && chroot \"\$1\" sh /tmp/inside.sh' sh \"\$1\"" \
    --customize-hook="sync-out /var/cache/apt/archives $cache" \
    bookworm /dev/null "${mirrors[@]}"
echo "clean-root: passed in $(($(date +%s) - start)) s"
