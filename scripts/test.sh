#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal
# build and once under AddressSanitizer and UndefinedBehaviorSanitizer;
# then every fuzz harness for a short while.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/install-deps.sh"

run_suite() {
    local build_dir=$1
    shift
    "$root/scripts/build.sh" "$build_dir" "$@"
    ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)"
}

echo "== tests =="
run_suite "$root/build"
echo "== tests under ASan + UBSan =="
run_suite "$root/build-asan" -DTESK_SANITIZE=ON
echo "== fuzz harnesses =="
"$root/scripts/fuzz.sh" 20
