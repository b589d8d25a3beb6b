// What wuxoctl status shows of each drive: its identity, owners, collection record, eligibility,
// the failures the daemons recorded and, on this node, its latest dump.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "collect/eligibility.h"

namespace wuxoctl {

// In the order the listing shows them: what needs attention first.
enum class Collection {
    Failing,     // eligible; a daemon's last pull or stamp of it failed (and no pull succeeded since)
    Overdue,     // eligible; its latest pull is older than the cycle
    Never,       // eligible; no pull recorded, though its primary node has run a whole cycle
    Waiting,     // eligible; no pull recorded, and its primary node is within its first cycle
    Pulled,      // eligible; pulled within the cycle
    Ineligible,  // valid, not taking part
    Invalid,     // the record names no valid drive
};
const char *collection_text(Collection c);
// The state of a name as collection_text gives it; false for none.
bool collection_from_text(const std::string &text, Collection *c);

struct OwnerPull {
    int node = -1;
    time_t time = 0;  // 0: none recorded for this node
};

// A daemon's last failed attempt on a drive, not cleared by a success since.
struct Failure {
    int node = -1;
    std::string operation;  // "pull" or "stamp"
    time_t time = 0;
    std::string reason;  // one of the fixed set of the daemon's metrics
    std::string text;
};

// A node's daemon as it published itself in the repository.
struct NodeDaemon {
    double cycle = 0;  // seconds
    time_t started = 0;
    std::string version;
};

struct DriveStatus {
    uint64_t wwn = 0;
    std::string serial, vendor, product, firmware;
    unsigned cage = 0, mag = 0, slot = 0;
    OwnerPull primary, secondary;
    bool has_record = false;
    int record_node[2] = {-1, -1};
    time_t record_time[2] = {0, 0};
    time_t latest_pull = 0;  // the latest pull of any node in the record
    int latest_node = -1;    // the node that made it
    bool valid = false;
    wuxo_eligibility_t eligibility = WUXO_MODEL_NOT_LISTED;
    Collection collection = Collection::Invalid;
    double cycle = 0;                // the cycle it is judged by
    std::vector<Failure> failures;   // newest first
    std::string dump;  // this node's latest dump file name, empty when none
    int64_t dump_size = -1;

    bool eligible() const { return valid && eligibility == WUXO_ELIGIBLE; }
};

struct Summary {
    int drives = 0, eligible = 0, within_cycle = 0;
    int failing = 0, overdue = 0, never = 0, waiting = 0, pulled = 0;
    double coverage_percent() const { return eligible ? 100.0 * within_cycle / eligible : 100.0; }
};

// Where the cycle that judges the drives came from.
enum class CycleSource {
    Given,      // -C
    Published,  // the daemons' entries in the repository
    Assumed,    // none published: the daemon's default
};

struct SystemStatus {
    time_t now = 0;
    int node = -1;  // the node this was read on
    std::string system_name, system_serial;
    uint32_t system_id = 0;
    std::map<int, NodeDaemon> daemons;  // by node
    double cycle = 0;                   // this node's cycle (seconds), or the given one
    CycleSource cycle_source = CycleSource::Assumed;
    std::string dump_dir;
    std::vector<DriveStatus> drives;  // sorted by state, then cage, magazine, slot, WWN
    Summary summary;
};

// Asks the platform: the system's identity, the disk-show answer, the collection records (one
// read-only transaction), the daemons' cycles and failures, the eligibility of each valid drive
// and this node's dump directory. `given_cycle` (seconds) overrides the published cycles when
// non-zero. Throws std::runtime_error with a readable reason when the platform cannot answer.
SystemStatus collect_status(double given_cycle, time_t now);

// The drives an operator's word names: a WWN (with or without 0x), a serial number, or
// cage/magazine/slot. Indexes into s.drives.
std::vector<size_t> find_drives(const SystemStatus &s, const std::string &word);

}  // namespace wuxoctl
