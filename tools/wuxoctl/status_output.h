// wuxoctl status as a table for a terminal, one drive in detail, or JSON for scripts.
#pragma once

#include <set>
#include <string>

#include "drive_status.h"

namespace wuxoctl {

// The version of the JSON layout; raised when a field changes meaning or goes.
extern const int JSON_SCHEMA_VERSION;

// Which drives a listing shows: those in `states`, or every drive when it is empty.
struct Selection {
    std::set<Collection> states;
    bool shows(const DriveStatus &d) const { return states.empty() || states.count(d.collection) != 0; }
};

// The summary and one row per drive shown. `width` 0: the whole of every row (a pipe, --wide);
// otherwise the rows are fitted to that many columns.
std::string status_text(const SystemStatus &s, const Selection &sel, size_t width);
// Everything known of the drives at these indexes, one after the other.
std::string status_detail(const SystemStatus &s, const std::vector<size_t> &drives);
// The summary and the drives shown; with `drives` given (status DRIVE), only those.
std::string status_json(const SystemStatus &s, const Selection &sel, const std::vector<size_t> *drives);

// "4.0M", "100K", "512B": a size as ls -h prints it.
std::string human_size(int64_t bytes);

}  // namespace wuxoctl
