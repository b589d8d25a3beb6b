#!/usr/bin/env bash
# Soak test: two daemons on one simulated system with a short cycle, an event storm, random kill -9
# and restart of either daemon, faults switched on and off; then a quiet phase (no kills, no faults)
# until every drive has been pulled again, and the invariants are checked and printed as figures:
#   - the repository passes its integrity check;
#   - at every kill and at the end, every dump under its final name is its drive's whole history;
#   - every record's pull time names a dump of that node that exists and is byte-equal to the
#     drive's history; no dump is left that no record names; no temporary (".part") or partial
#     (".partial", what a failed pull read) dump is left once every drive was pulled again;
#   - no event is left unhandled; no daemon ended by itself.
# Exits non-zero on any violation. Random choices come from SOAK_SEED (printed; default: the time).
#
# usage: soak.sh WUXO_BIN VLK_SIM_BIN
#   SOAK_SEED            seed of the random choices
#   SOAK_STORM_SECONDS   length of the storm phase (default 60)
#   SOAK_CYCLE_SECONDS   the daemons' collection cycle (default 24)
#   SOAK_DRIVES          drives in the generated system (default 12)
#   SOAK_KEEP            when set, the system, dumps and logs are kept even without a violation
set -uo pipefail
shopt -s nullglob

WUXO="$(realpath "$1")"
SIM="$(realpath "$2")"
seed="${SOAK_SEED:-$(date +%s)}"
storm_seconds="${SOAK_STORM_SECONDS:-60}"
cycle_seconds="${SOAK_CYCLE_SECONDS:-24}"
drive_count="${SOAK_DRIVES:-12}"
RANDOM=$seed
echo "soak: seed $seed (SOAK_SEED=$seed reproduces the choices), storm ${storm_seconds} s, cycle ${cycle_seconds} s"

work="$(mktemp -d /tmp/wuxo-soak-XXXXXX)"
export VLK_SIM_DIR="$work/sys" TZ=UTC
unset VLK_PR_DB VLK_CALL_LOG
sim() { "$SIM" "$@"; }

violations=0
violation() {
    echo "VIOLATION: $*"
    violations=$((violations + 1))
}

# --- The system: two nodes, node 0 the master. A pull stops at 4 MiB, so histories are kept below
# that and a complete dump is the whole history.
sim create nodes=2 cages=2 drives="$drive_count" seed="$((seed % 1000 + 1))" >/dev/null || exit 1
declare -A VENDOR SERIAL PRODUCT PRIMARY HISTORY WWN_OF
wwns=()
while read -r wwn _ _ vendor product _ serial pri _ _ _ _ history _; do
    [[ $wwn == WWN ]] && continue
    wwns+=("$wwn")
    VENDOR[$wwn]=$vendor SERIAL[$wwn]=$serial PRODUCT[$wwn]=$product PRIMARY[$wwn]=$pri
    HISTORY[$wwn]=$history WWN_OF[$serial]=$wwn
    ((history > 3 * 1024 * 1024)) && sim drive set "$wwn" history=3m && HISTORY[$wwn]=$((3 * 1024 * 1024))
done < <(sim list)
sys_serial="$(sim show | sed -n 's/^system .*serial=\([^ ]*\).*/\1/p')"
cycle_days="$(awk -v s="$cycle_seconds" 'BEGIN { printf "%.9f", s / 86400 }')"

# The drive's history as a pull must produce it, kept in a file.
history_file() {
    [[ -f $work/history-$1 ]] || sim history "$1" out="$work/history-$1" >/dev/null
    echo "$work/history-$1"
}

# A dump appears under its final name only when it is whole: at any moment, even right after a
# kill, every dump that is not temporary must be its drive's whole history.
dumps_swept=0
sweep_dumps() {
    local n f name serial
    for n in 0 1; do
        for f in "$work/node$n/common/tmp/wuxo"/*; do
            name="${f##*/}"
            [[ $name == *.part || $name == *.partial ]] && continue
            serial="${name#*_UDU_}"
            serial="${serial%%_*}"
            [[ -n ${WWN_OF[$serial]:-} ]] || { violation "dump of no known drive on node $n: $name"; continue; }
            dumps_swept=$((dumps_swept + 1))
            if ! cmp -s "$f" "$(history_file "${WWN_OF[$serial]}")" && [[ -e $f ]]; then
                violation "dump on node $n under its final name is not the drive's whole history ($(stat -c %s "$f" 2>/dev/null) bytes): $name"
            fi
        done
    done
}

# --- The daemons: each node with its own VLK_ROOT; logs appended across restarts.
declare -A PID
kills=(0 0)
restarts=0
unexpected_exits=0
root() { echo "$work/node$1"; }
dump_dir() { echo "$work/node$1/common/tmp/wuxo"; }
start_daemon() {
    local n=$1
    mkdir -p "$(root "$n")/common/tmp" "$(root "$n")/var/opt/vlk/touchfiles"
    VLK_NODE=$n VLK_ROOT="$(root "$n")" "$WUXO" -C "$cycle_days" >>"$work/node$n.log" 2>&1 &
    PID[$n]=$!
}
kill_daemon() {
    local n=$1
    kill -9 "${PID[$n]}" 2>/dev/null
    wait "${PID[$n]}" 2>/dev/null
}
# A daemon runs until it is killed: one that has ended by itself is counted and started again.
check_alive() {
    for n in 0 1; do
        if ! kill -0 "${PID[$n]}" 2>/dev/null; then
            wait "${PID[$n]}" 2>/dev/null
            violation "the daemon of node $n ended by itself (status $?); see $work/node$n.log"
            unexpected_exits=$((unexpected_exits + 1))
            start_daemon "$n"
        fi
    done
}
start_daemon 0
start_daemon 1

# --- The storm.
EVENT_TYPES=(admitpd drive_fw cage_fw present state state state upgrade servicemag unknown)
events_queued=0
invalidated=()
faults_added=0
fault_clears=0
# Sets $picked (no subshell: the choices stay on the one seeded sequence).
pick_wwn() { picked="${wwns[RANDOM % ${#wwns[@]}]}"; }
# Sets $picked to a drive with a record (an eligible one) and at least 1 MiB of history, when there is one.
pick_long_pull() {
    local long=()
    for w in $(sim repo | awk '$2 ~ /^node0=/ {print $1}'); do
        ((HISTORY[$w] >= 1024 * 1024)) && long+=("$w")
    done
    if ((${#long[@]})); then picked="${long[RANDOM % ${#long[@]}]}"; else pick_wwn; fi
}
queue_event() {
    local type=$1 wwn
    pick_wwn
    wwn=$picked
    case $type in
    upgrade | servicemag | unknown) sim event "$type" >/dev/null ;;
    state)
        if ((RANDOM % 3 == 0)); then
            sim event state wwn="$wwn" old=1 new=0 reason=2 >/dev/null  # pulled at once by the master
            invalidated+=("$wwn")
        else
            sim event state wwn="$wwn" old=1 new=$((2 + RANDOM % 3)) reason=$((RANDOM % 5)) >/dev/null
        fi
        ;;
    *) sim event "$type" wwn="$wwn" >/dev/null ;;
    esac && events_queued=$((events_queued + 1))
}
random_fault() {
    local w
    pick_wwn
    w=$picked
    # Reads failing in the middle of a history come up most: each must fail its pull, never
    # leave a shortened dump under its final name.
    local faults=(
        "op=docdb:read nth=$((2 + RANDOM % 3)) sense=03/11/00 times=$((1 + RANDOM % 3))"
        "op=docdb:read nth=$((2 + RANDOM % 3)) sense=03/11/00 times=always"
        "op=docdb:read nth=2 code=5 text=\"path lost\" times=2"
        "op=docdb:read nth=2 sense=05/2C/00 times=2"
        "op=docdb:read nth=3 sense=02/04/00 times=1"
        "op=docdb:read wwn=$w sense=05/2C/00 times=always"
        "op=docdb:snapshot sense=02/04/01 times=2"
        "op=docdb:clear sense=05/2C/00 times=2"
        "op=docdb:logselect sense=05/26/00 times=3"
        "op=docdb:any wwn=$w node=$((RANDOM % 2)) code=5 text=\"no path\" times=always"
        "op=pr:commit code=3 times=2"
        "op=pr:set code=3 times=1"
        "op=pr:read code=3 times=1"
        "op=pr:start code=3 times=1"
        "op=mcall:MCPD_SHOW times=2 text=\"sysmgr busy\""
        "op=mcall:MCPD_SHOW_DIRECT times=2 text=\"sysmgr busy\""
    )
    local f="${faults[RANDOM % ${#faults[@]}]}"
    eval "sim fault add $f" >/dev/null && faults_added=$((faults_added + 1)) && echo "$f" >>"$work/faults-added"
}

storm_end=$((SECONDS + storm_seconds))
next_kill=$((SECONDS + 2 + RANDOM % 6))
next_fault=$((SECONDS + 1 + RANDOM % 4))
faults_on=0
kills_in_pull=0
while ((SECONDS < storm_end)); do
    for ((i = RANDOM % 12; i > 0; i--)); do
        queue_event "${EVENT_TYPES[RANDOM % ${#EVENT_TYPES[@]}]}"
    done
    if ((SECONDS >= next_kill)); then
        n=$((RANDOM % 2))
        if ((RANDOM % 2)); then
            # Aimed at a pull: the master pulls an invalidated drive at once; it is killed as soon as
            # its temporary dump appears (or after 3 s).
            n=0
            pick_long_pull
            sim event state wwn="$picked" old=1 new=0 reason=2 >/dev/null && events_queued=$((events_queued + 1))
            invalidated+=("$picked")
            hunt_end=$((SECONDS + 3))
            while ((SECONDS < hunt_end)); do
                parts=("$(dump_dir 0)"/*.part)
                if ((${#parts[@]})); then
                    kills_in_pull=$((kills_in_pull + 1))
                    break
                fi
            done
        fi
        kill_daemon "$n"
        kills[n]=$((kills[n] + 1))
        sweep_dumps
        sleep "0.$((RANDOM % 10))"
        ((RANDOM % 4 == 0)) && sleep 2  # now and then the other node runs alone a while
        start_daemon "$n"
        restarts=$((restarts + 1))
        next_kill=$((SECONDS + 2 + RANDOM % 6))
    fi
    if ((SECONDS >= next_fault)); then
        if ((faults_on)); then
            sim fault clear >/dev/null && fault_clears=$((fault_clears + 1))
            faults_on=0
        else
            for ((i = 1 + RANDOM % 3; i > 0; i--)); do random_fault; done
            faults_on=1
        fi
        next_fault=$((SECONDS + 2 + RANDOM % 6))
    fi
    check_alive
    sleep "0.$((2 + RANDOM % 6))"
done

# --- The quiet phase: no kills, no faults. The master pulls every drive that was invalidated in the
# storm once more (its own node's leftovers of drives it is not primary of are cleaned by it), and
# each primary pulls its drives again when due.
sim fault clear >/dev/null && fault_clears=$((fault_clears + 1))
quiet_start="$(date +%s)"
sleep 1  # every pull from now on is stamped after quiet_start
declare -A REINVALIDATE
for w in "${invalidated[@]}"; do REINVALIDATE[$w]=1; done
for w in "${!REINVALIDATE[@]}"; do
    sim event state wwn="$w" old=1 new=0 reason=2 >/dev/null && events_queued=$((events_queued + 1))
done

# The record pairs "WWN NODE TIME" of every record.
record_pairs() {
    sim repo | awk '$2 ~ /^node0=/ {
        split($2, a, "="); split($3, b, "="); print $1, a[2], b[2]
        for (i = 4; i <= NF; i++) if ($i ~ /^node1=/) { split($i, c, "="); split($(i + 1), d, "="); print $1, c[2], d[2] } }'
}
# What is still to come before the checks: events queued, drives not yet pulled again by their primary.
pending() {
    local left
    left=$(sim events | wc -l)
    ((left > 0)) && echo "$left events queued"
    declare -A pulled=()
    while read -r wwn node time; do
        [[ $node == "${PRIMARY[$wwn]:-x}" ]] && ((time >= quiet_start)) && pulled[$wwn]=1
    done < <(record_pairs)
    while read -r wwn _; do
        [[ -z ${pulled[$wwn]:-} ]] && echo "drive $wwn not pulled again by node ${PRIMARY[$wwn]}"
    done < <(record_pairs | awk '{print $1}' | sort -u)
}
# Every secondary step must also have run once in the quiet phase: at least one cycle and a slot.
quiet_min=$((cycle_seconds + cycle_seconds / drive_count + 3))
quiet_deadline=$((SECONDS + cycle_seconds * 5 / 2 + 30))
while :; do
    check_alive
    left="$(pending)"
    (($(date +%s) - quiet_start >= quiet_min)) && [[ -z $left ]] && break
    if ((SECONDS >= quiet_deadline)); then
        violation "still pending after the quiet phase: $(echo "$left" | tr '\n' ';')"
        break
    fi
    sleep 1
done
quiet_seconds=$(($(date +%s) - quiet_start))
kill_daemon 0
kill_daemon 1

# --- The checks.
integrity="$(sqlite3 "$VLK_SIM_DIR/repository.sqlite" "PRAGMA integrity_check" 2>&1)"
[[ $integrity == ok ]] || violation "repository integrity check: $integrity"

records=0 pairs_checked=0 bytes_compared=0
declare -A NAMED
while read -r wwn node time; do
    ((time == 0)) && continue
    pairs_checked=$((pairs_checked + 1))
    name="${sys_serial}_${VENDOR[$wwn]}_UDU_${SERIAL[$wwn]}_${PRODUCT[$wwn]}_$(date -u -d "@$time" +%Y-%m-%d_%T)_GMT"
    NAMED["$node/$name"]=1
    file="$(dump_dir "$node")/$name"
    history="$(history_file "$wwn")"
    if [[ ! -f $file ]]; then
        violation "record $wwn names a dump of node $node that does not exist: $name"
    elif ! cmp -s "$file" "$history"; then
        violation "dump $name of node $node is not the drive's history ($(stat -c %s "$file") of $(stat -c %s "$history") bytes)"
    else
        bytes_compared=$((bytes_compared + $(stat -c %s "$file")))
    fi
done < <(record_pairs)
records=$(record_pairs | awk '{print $1}' | sort -u | wc -l)

temporary=0 stray=0 dumps=0
for n in 0 1; do
    for f in "$(dump_dir "$n")"/*; do
        dumps=$((dumps + 1))
        name="$(basename "$f")"
        if [[ $name == *.part || $name == *.partial ]]; then
            temporary=$((temporary + 1))
            violation "temporary dump left behind on node $n: $name"
        elif [[ -z ${NAMED["$n/$name"]:-} ]]; then
            stray=$((stray + 1))
            violation "dump on node $n that no record names: $name"
        fi
    done
done

events_left=$(sim events | wc -l)
((events_left == 0)) || violation "$events_left events left unhandled: $(sim events | head -3 | tr '\n' ';')"

count_lines() { cat "$work"/node0.log "$work"/node1.log | grep -c "$1"; }
echo "soak figures (seed $seed):"
echo "  kills: $((kills[0] + kills[1])) (node 0: ${kills[0]}, node 1: ${kills[1]}; $kills_in_pull while a dump was being written), restarts: $restarts, daemons ended by themselves: $unexpected_exits"
echo "  faults switched on: $faults_added, cleared: $fault_clears times"
echo "  events queued: $events_queued, handled: $((events_queued - events_left)), left: $events_left ($(count_lines 'ACL event received') stamps logged)"
echo "  pulls started: $(count_lines 'WUXO started on pd'), finished: $(count_lines 'WUXO finished on PD'), failed: $(count_lines 'Error dumping log')"
echo "  quiet phase: $quiet_seconds s; records: $records, pull times checked: $pairs_checked, bytes compared: $bytes_compared"
echo "  dumps compared at the kills: $dumps_swept; at the end: $dumps, temporary left: $temporary, named by no record: $stray"
echo "  repository integrity: $integrity"
if ((violations)); then
    echo "soak: $violations violations; system, dumps and logs kept in $work"
    exit 1
fi
echo "soak: no violation"
if [[ -n ${SOAK_KEEP:-} ]]; then echo "soak: system, dumps and logs kept in $work"; else rm -rf "$work"; fi
