#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need,
# only those that are missing. Needs root (or sudo) only when one is missing.
set -euo pipefail

packages=(
    # build
    cmake g++ make pkg-config qtbase5-dev libavahi-client-dev nlohmann-json3-dev libcurl4-openssl-dev libldns-dev
    # the isolated mDNS world the tests and the demo run in
    avahi-daemon avahi-utils dbus-daemon dbus-bin iproute2 util-linux procps
    # the test LAN (packet loss, reachability checks); the download server's
    # tests and the sender bench use curl as a bare client
    curl nftables iputils-ping
    # tests that run as a user would, without the right to bind low ports
    libcap2-bin
    # the demo without a display of its own: a virtual one and a screenshot
    xvfb imagemagick
    # the fuzz harnesses (scripts/fuzz.sh)
    clang libfuzzer-14-dev
)

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo=()
[[ $EUID -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
