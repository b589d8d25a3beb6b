#!/usr/bin/env bash
# Peak memory of the daemon on a node that owns 4096 drives, over a few slots.
#   usage: bench/memory.sh [seconds]   (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
bin="$PWD/build/bin"
seconds="${1:-20}"
sim="$(mktemp -d /tmp/wuxo-mem-XXXXXX)"
trap 'kill $pid 2>/dev/null || true; rm -rf "$sim"' EXIT
"$bin/vlk-sim" -d "$sim" create nodes=1 cages=16 drives=4096 >/dev/null
mkdir -p "$sim/root/common/tmp"
# A cycle of 4096 two-second slots: each slot polls the 4096-drive disk table and refreshes the list.
VLK_SIM_DIR="$sim" VLK_NODE=0 VLK_ROOT="$sim/root" "$bin/wuxo" -C 0.0949 >"$sim/log" 2>&1 &
pid=$!
sleep "$seconds"
slots=$(grep -c "New slot interval" "$sim/log" || true)
pulls=$(grep -c "Pulling log for PD" "$sim/log" || true)
grep -E 'VmHWM|VmRSS' "/proc/$pid/status" | tr -s ' '
echo "slots: $slots, pulls: $pulls, over $seconds s"
