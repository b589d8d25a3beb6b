#!/usr/bin/env bash
# Every benchmark figure: the Google Benchmark suite, peak memory with 4096 drives, idle processor time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh default >/dev/null
build/bin/wuxo_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
echo
echo "== peak memory, one node owning 4096 drives"
bench/memory.sh 20
echo
echo "== idle daemon"
bench/idle_cpu.sh 60
