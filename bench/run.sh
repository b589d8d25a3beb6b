#!/usr/bin/env bash
# Every benchmark figure: the side-by-side ratios (a real slot at 512 and 4096 drives, a 4 MiB pull
# against a plain write, stamps against their platform calls), the stamping suite, the platform on
# etcd against etcd's own floor and wuxoctl status on etcd against SQLite, peak memory with 4096
# drives, idle processor time.
#   usage: bench/run.sh [rounds]   (default 15)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh default >/dev/null
build/bin/wuxo_figures "${1:-15}"
echo
echo "== stamping and one log line (Google Benchmark)"
build/bin/wuxo_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
echo
build/bin/etcd_bench 7 || echo "etcd_bench: a figure is over its bound, or the run failed (exit $?)"
echo
echo "== peak memory, one node owning 4096 drives"
bench/memory.sh 20
echo
echo "== idle daemon"
bench/idle_cpu.sh 60
echo
echo "== the drive-command relay"
build/bin/relay_bench
