#!/usr/bin/env bash
# Builds wuxo and runs two nodes' daemons on a three-member etcd on this machine (loopback only):
# both collect into records they share in etcd, one is master and stamps drives. Then the master is
# killed (SIGKILL) while it holds an event, and the time until the other node has handled that
# event is measured; then the etcd member the daemons talk to is killed, and they go on.
#   DEMO_DIR      where the simulated system, the etcd members and the logs live (default:
#                 /tmp/wuxo-cluster-demo, made anew)
#   DEMO_SECONDS  how long both nodes collect before the failover (default: 30)
#   ETCD_PORT     first of the six loopback ports the members take (default: 23790)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh default >/dev/null

bin="$PWD/build/bin"
demo="${DEMO_DIR:-/tmp/wuxo-cluster-demo}"
seconds="${DEMO_SECONDS:-30}"
port="${ETCD_PORT:-23790}"
cycle=0.0003472222222  # days: 30 seconds
rm -rf "$demo"
mkdir -p "$demo"

etcd_pids=()
daemon_pids=()
cleanup() {
    kill -9 "${daemon_pids[@]}" "${etcd_pids[@]}" 2>/dev/null || true
    wait 2>/dev/null || true
}
trap cleanup EXIT

# True when the member on this client port answers healthy (plain HTTP through bash).
healthy() {
    local answer
    answer=$( (exec 3<>"/dev/tcp/127.0.0.1/$1" && printf 'GET /health HTTP/1.0\r\n\r\n' >&3 && timeout 2 cat <&3) \
        2>/dev/null || true)
    [[ "$answer" == *'"health":"true"'* ]]
}

# Waits (up to $2 seconds) until the file $1 holds the text $3.
wait_for_line() {
    local until=$((SECONDS + $2))
    while ! grep -qF -- "$3" "$1" 2>/dev/null; do
        ((SECONDS < until)) || { echo "gave up waiting for \"$3\" in $1" >&2; return 1; }
        sleep 0.02
    done
}

initial=""
endpoints=""
for m in 0 1 2; do
    initial+="${initial:+,}m$m=http://127.0.0.1:$((port + 3 + m))"
    endpoints+="${endpoints:+,}127.0.0.1:$((port + m))"
done
for m in 0 1 2; do
    client="http://127.0.0.1:$((port + m))"
    peer="http://127.0.0.1:$((port + 3 + m))"
    etcd --name "m$m" --data-dir "$demo/etcd/m$m" --listen-client-urls "$client" --advertise-client-urls "$client" \
        --listen-peer-urls "$peer" --initial-advertise-peer-urls "$peer" --initial-cluster "$initial" \
        --initial-cluster-state new --auto-compaction-mode periodic --auto-compaction-retention 1h \
        --log-level warn >"$demo/etcd-m$m.log" 2>&1 &
    etcd_pids+=($!)
done
for m in 0 1 2; do
    until healthy $((port + m)); do sleep 0.1; done
done
echo "== three etcd members on loopback: VLK_ETCD=$endpoints"

export VLK_ETCD="$endpoints" VLK_SIM_DIR="$demo/system"
"$bin/vlk-sim" create nodes=2 cages=2 drives=8 seed=7 >/dev/null
"$bin/vlk-sim" list

start_node() {
    mkdir -p "$demo/system/node$1/common/tmp" "$demo/system/node$1/var/opt/vlk/touchfiles"
    # Each node has its own dump directory, as controller nodes do.
    VLK_NODE=$1 VLK_ROOT="$demo/system/node$1" "$bin/wuxo" -C $cycle >"$demo/node$1.log" 2>&1 &
    daemon_pids[$1]=$!
}
start_node 0
wait_for_line "$demo/node0.log" 30 "ACL handler is starting"
start_node 1
wait_for_line "$demo/node1.log" 30 "ACL handler is waiting to become system master node..."
echo
echo "== two daemons on etcd (cycle 30 s); logs in $demo/node0.log and $demo/node1.log"
VLK_NODE=1 "$bin/wuxoctl" master

first=$("$bin/vlk-sim" list | awk 'NR==2 {print $1}')
"$bin/vlk-sim" event drive_fw wwn="$first" >/dev/null
wait_for_line "$demo/node0.log" 30 "ACL event received. pd $first. drive_fw."
echo "== node 0 stamped $first (drive_fw); both nodes collect for $seconds s"
sleep "$seconds"
echo
echo "== collection records, shared by both nodes in etcd"
"$bin/vlk-sim" repo

echo
echo "== failover: the master's first LOG SELECT to $first fails, so it holds the next event 10 s"
"$bin/vlk-sim" fault add op=docdb:logselect wwn="$first" times=1 sense=06/29/00 >/dev/null
"$bin/vlk-sim" event admitpd wwn="$first" >/dev/null
until grep -q "CHECK 06/29/00" "$demo/system/drives/$first/trace" 2>/dev/null; do sleep 0.02; done
killed=$(date +%s.%N)
kill -9 "${daemon_pids[0]}"
echo "node 0 killed (SIGKILL) with the admitpd event in hand"
wait_for_line "$demo/node1.log" 60 "ACL event received. pd $first. admitpd."
handled=$(date +%s.%N)
awk -v a="$handled" -v b="$killed" 'BEGIN { printf "failover: node 1 handled that event %.2f s after the kill (lease TTL 5 s)\n", a - b }'
VLK_NODE=0 "$bin/wuxoctl" master

echo
echo "== the etcd member the daemons talk to (m0) is killed; node 1 goes on"
kill -9 "${etcd_pids[0]}"
"$bin/vlk-sim" event cage_fw wwn="$first" >/dev/null
wait_for_line "$demo/node1.log" 60 "ACL event received. pd $first. cage_fw."
grep -F "ACL event received" "$demo/node1.log" | tail -n 2
pulls=$(grep -c "Updating PR table" "$demo/node1.log" || true)
until (($(grep -c "Updating PR table" "$demo/node1.log" || true) > pulls)); do sleep 0.2; done
echo "node 1 recorded another pull"
echo
echo "== the collection at a glance, as node 1 sees it"
# The cycle is the one the daemons published; the exit status adds bits for drives in trouble.
VLK_NODE=1 VLK_ROOT="$demo/system/node1" "$bin/wuxoctl" status || echo "(wuxoctl status: exit status $?)"
