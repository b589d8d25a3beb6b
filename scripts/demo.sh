#!/usr/bin/env bash
# Builds wuxo and runs it on a small simulated two-node system: both nodes collect drive logs over
# a 60-second cycle while events stamp drives on the master node. Then shows what happened.
#   DEMO_DIR      where the simulated system lives (default: /tmp/wuxo-demo, made anew)
#   DEMO_SECONDS  how long the daemons run (default: 90)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh default >/dev/null

bin="$PWD/build/bin"
sim="${DEMO_DIR:-/tmp/wuxo-demo}"
seconds="${DEMO_SECONDS:-90}"
rm -rf "$sim"
"$bin/vlk-sim" -d "$sim" create nodes=2 cages=2 drives=8 seed=7 >/dev/null

echo "== the simulated system ($sim)"
"$bin/vlk-sim" -d "$sim" list

pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; }
trap cleanup EXIT
for node in 0 1; do
    mkdir -p "$sim/node$node/common/tmp" "$sim/node$node/var/opt/vlk/touchfiles"
    # Each node has its own dump directory, as controller nodes do.
    VLK_SIM_DIR="$sim" VLK_NODE=$node VLK_ROOT="$sim/node$node" \
        WUXO_METRICS_DIR="$sim/node$node" "$bin/wuxo" -C 0.0006944444444 >"$sim/node$node.log" 2>&1 &
    pids+=($!)
done
echo
echo "== two daemons started (cycle 60 s); logs in $sim/node0.log and $sim/node1.log"

sleep 5
first=$("$bin/vlk-sim" -d "$sim" list | awk 'NR==2 {print $1}')
echo "== queueing events: drive firmware update and a state change to invalid on $first, a system upgrade"
"$bin/vlk-sim" -d "$sim" event drive_fw wwn="$first" >/dev/null
"$bin/vlk-sim" -d "$sim" event state wwn="$first" old=1 new=0 reason=2 >/dev/null
"$bin/vlk-sim" -d "$sim" event upgrade >/dev/null

echo "== node 0's log as it runs ($seconds s)"
timeout "$seconds" tail -n +1 -f "$sim/node0.log" || true
cleanup
trap - EXIT

echo
echo "== dump files"
ls -l "$sim"/node0/common/tmp/wuxo "$sim"/node1/common/tmp/wuxo
echo
echo "== collection records (repository table \"wuxo\")"
"$bin/vlk-sim" -d "$sim" repo
echo
echo "== the Application Client page of $first"
"$bin/vlk-sim" -d "$sim" acl "$first"
echo
echo "== the collection at a glance, as node 0 sees it"
# The exit status adds bits for overdue (4), failing (8) and never-pulled (16) drives.
VLK_SIM_DIR="$sim" VLK_NODE=0 VLK_ROOT="$sim/node0" "$bin/wuxoctl" status || echo "(wuxoctl status: exit status $?)"
echo
echo "== node 0's metrics ($sim/node0/wuxo.prom)"
grep -v '^#' "$sim/node0/wuxo.prom" || true
echo
echo "Try it yourself:"
echo "  VLK_SIM_DIR=$sim VLK_NODE=0 VLK_ROOT=$sim/node0 $bin/wuxoctl status [DRIVE] [--json] [--overdue]"
