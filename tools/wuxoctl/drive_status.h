// What wuxoctl status shows of each drive: its identity, owners, collection record, eligibility
// and, on this node, its latest dump.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "collect/eligibility.h"

namespace wuxoctl {

enum class Collection {
    Overdue,     // eligible; its latest pull is older than the cycle
    Never,       // eligible; no node's pull is recorded
    Pulled,      // eligible; pulled within the cycle
    Ineligible,  // valid, not taking part
    Invalid,     // the record names no valid drive
};
const char *collection_text(Collection c);

struct OwnerPull {
    int node = -1;
    time_t time = 0;  // 0: none recorded for this node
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
    bool valid = false;
    wuxo_eligibility_t eligibility = WUXO_MODEL_NOT_LISTED;
    Collection collection = Collection::Invalid;
    std::string dump;  // this node's latest dump file name, empty when none
    int64_t dump_size = -1;
};

struct Summary {
    int drives = 0, eligible = 0, pulled = 0, overdue = 0, never = 0;
    double coverage_percent() const { return eligible ? 100.0 * pulled / eligible : 100.0; }
};

struct SystemStatus {
    time_t now = 0;
    double cycle = 0;  // seconds
    std::string dump_dir;
    std::vector<DriveStatus> drives;  // sorted: overdue, never pulled, pulled, ineligible, invalid
    Summary summary;
};

// Asks the platform: the disk-show answer, the collection records (one read-only transaction),
// the eligibility of each valid drive and this node's dump directory. Throws std::runtime_error
// with a readable reason when the platform cannot answer.
SystemStatus collect_status(double cycle_seconds, time_t now);

}  // namespace wuxoctl
