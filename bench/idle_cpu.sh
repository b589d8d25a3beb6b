#!/usr/bin/env bash
# Processor time of an idle daemon: no events, long slot sleeps. Nothing may poll.
#   usage: bench/idle_cpu.sh [seconds]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
bin="$PWD/build/bin"
seconds="${1:-60}"
sim="$(mktemp -d /tmp/wuxo-idle-XXXXXX)"
trap 'kill $pid 2>/dev/null || true; rm -rf "$sim"' EXIT
"$bin/vlk-sim" -d "$sim" create nodes=2 cages=2 drives=8 >/dev/null
mkdir -p "$sim/root/common/tmp"
VLK_SIM_DIR="$sim" VLK_NODE=0 VLK_ROOT="$sim/root" "$bin/wuxo" >"$sim/log" 2>&1 &
pid=$!
sleep 3  # start-up and the first slot's pull
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
sleep "$seconds"
after=$(ticks)
echo "processor time over $seconds s idle: $(( (after - before) * 1000 / hz )) ms (user+system)"
echo "threads: $(ls /proc/$pid/task | wc -l)"
