#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang, libFuzzer, ASan and UBSan in
# build-fuzz/ and runs them, several at once, each on its seed corpus.
#   scripts/fuzz.sh                 every target for 60 s
#   scripts/fuzz.sh XMLText         one target for 60 s
#   scripts/fuzz.sh XMLText 600     one target for ten minutes
#   scripts/fuzz.sh all 20          every target for 20 s (what CI runs)
# FUZZ_JOBS sets how many run at once (default: one per core).
#
# The seed corpus in fuzz/corpus/<target>/ is only read; inputs the fuzzer
# adds go to build-fuzz/corpus/<target>/. A finding fails the script and
# leaves its input in build-fuzz/findings/<target>/: minimise it with
#   build-fuzz/fuzz/fuzz_<target> -minimize_crash=1 -runs=100000 <input>
# fix the reader, and keep the minimised input in fuzz/regressions/<target>/,
# where the normal test build replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

target="${1:-all}"
seconds="${2:-60}"
jobs="${FUZZ_JOBS:-$(nproc)}"
build=build-fuzz

scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DVELVANE_FUZZ=ON -DVELVANE_BENCHMARKS=OFF >/dev/null

targets=()
for source in fuzz/targets/*.cpp; do
    name="$(basename "$source" .cpp)"
    if [ "$target" = all ] || [ "$target" = "$name" ]; then
        targets+=("$name")
    fi
done
if [ ${#targets[@]} -eq 0 ]; then
    echo "no fuzz target named $target; the targets are:" >&2
    ls fuzz/targets | sed 's/\.cpp$//' >&2
    exit 2
fi
if [ "$target" = all ]; then
    cmake --build "$build" --target fuzz_targets --parallel "$(nproc)"
else
    cmake --build "$build" --target "fuzz_$target" --parallel "$(nproc)"
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
mkdir -p "$build/logs"

# Runs one target and keeps the fuzzer's status (0: nothing found).
run_target() {
    local name="$1"
    mkdir -p "$build/corpus/$name" "$build/findings/$name"
    local status=0
    "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
        -artifact_prefix="$build/findings/$name/" -print_final_stats=1 \
        "$build/corpus/$name" "fuzz/corpus/$name" >"$build/logs/$name.log" 2>&1 || status=$?
    echo "$status" >"$build/logs/$name.status"
}

# One line per target: the coverage after the seed corpus was read and at
# the end, or the finding.
failed=()
report() {
    local name="$1"
    local log="$build/logs/$name.log"
    local status first last execs
    status="$(cat "$build/logs/$name.status" 2>/dev/null || echo '?')"
    first="$(grep -m1 -o 'INITED cov: [0-9]*' "$log" | grep -o '[0-9]*$' || true)"
    last="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)"
    execs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || true)"
    if [ "$status" = 0 ]; then
        local note=""
        [ "${first:-?}" = "${last:-?}" ] && note="  (no new coverage in this run)"
        printf '%-26s ok       cov %s -> %s, %s runs%s\n' "$name" "${first:-?}" "${last:-?}" "${execs:-?}" "$note"
    else
        printf '%-26s FINDING  (status %s), log %s\n' "$name" "$status" "$log"
        grep -E 'ERROR|invariant broken|SUMMARY|Test unit written' "$log" | head -8 | sed 's/^/    /' || true
        failed+=("$name")
    fi
}

echo "fuzzing ${#targets[@]} target(s) for $seconds s each, $jobs at once"
rm -f "$build"/logs/*.status
for name in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n || true
    done
    run_target "$name" &
done
wait
for name in "${targets[@]}"; do
    report "$name"
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing found faults in: ${failed[*]}" >&2
    exit 1
fi
echo "fuzzing found nothing"
