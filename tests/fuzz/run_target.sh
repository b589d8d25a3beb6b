#!/usr/bin/env bash
# Runs one fuzz target for a bounded time (FUZZ_SECONDS, default 45) from its seed corpus plus what
# earlier runs found (kept in the work directory). Prints one line of figures; on a finding, the
# target's last output and the input that caused it, and fails.
# usage: run_target.sh FUZZER SEED_CORPUS WORK_DIR
set -euo pipefail
fuzzer="$1" seeds="$2" work="$3"
seconds="${FUZZ_SECONDS:-45}"
name="$(basename "$fuzzer")"
mkdir -p "$work/corpus" "$work/findings"
log="$work/fuzz.log"
start=$SECONDS
if "$fuzzer" "$work/corpus" "$seeds" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/findings/" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    echo "$name: ${runs:-?} runs in $((SECONDS - start)) s, $cov, corpus $(ls "$work/corpus" | wc -l) inputs, no finding"
else
    echo "$name: FINDING after $((SECONDS - start)) s; last output:"
    tail -n 60 "$log"
    ls -l "$work/findings/"
    exit 1
fi
