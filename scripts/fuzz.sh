#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ (clang, ASan and UBSan) when
# needed and runs each for SECONDS (default 20), starting from its seeds in
# fuzz/corpus/NAME/. Fails when any harness finds a crash, a leak, a
# broken property or a hang; the input is kept in BUILD_DIR/fuzz-findings/.
#
#   scripts/fuzz.sh [SECONDS] [NAME...]    (default: every harness)
#
# TESK_FUZZ_BUILD_DIR (default build-fuzz) is the build; TESK_FUZZ_OPTIONS
# adds libFuzzer options (e.g. -runs=10000000 for a long run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
[[ "$seconds" =~ ^[0-9]+$ && $seconds -gt 0 ]] || { echo "usage: $0 [SECONDS] [NAME...]" >&2; exit 2; }
shift || true
build_dir=${TESK_FUZZ_BUILD_DIR:-"$root/build-fuzz"}

names=("$@")
if [[ ${#names[@]} -eq 0 ]]; then
    for seeds in "$root"/fuzz/corpus/*/; do names+=("$(basename "$seeds")"); done
fi

cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DTESK_FUZZ=ON >/dev/null
cmake --build "$build_dir" --target fuzzers -j"$(nproc)" >/dev/null

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build_dir/fuzz-findings"
failed=()
for name in "${names[@]}"; do
    harness="$build_dir/fuzz/fuzz_$name"
    [[ -x "$harness" && -d "$root/fuzz/corpus/$name" ]] || { echo "fuzz: no harness or seeds for $name" >&2; exit 2; }
    # New inputs go to a corpus of the build's own; the seeds stay as they are.
    corpus="$build_dir/fuzz-corpus/$name"
    mkdir -p "$corpus"
    log="$build_dir/fuzz-findings/$name.log"
    status=0
    # shellcheck disable=SC2086 # the options are words
    "$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build_dir/fuzz-findings/$name-" ${TESK_FUZZ_OPTIONS:-} \
        "$corpus" "$root/fuzz/corpus/$name" > "$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n1)
    if [[ $status -eq 0 ]]; then
        echo "fuzz: $name: ${runs:-?} runs, ${rate:-?} exec/s, no finding"
    else
        echo "fuzz: $name: FINDING after ${runs:-?} runs (exit $status); see $log" >&2
        grep -E 'ERROR|SUMMARY|fuzz: broken|Test unit written' "$log" | head -n 8 >&2 || true
        failed+=("$name")
    fi
done
[[ ${#failed[@]} -eq 0 ]] || { echo "fuzz: findings in ${failed[*]}" >&2; exit 1; }
