// Event records as the event manager delivers them, made by hand: the operator's tool and the
// simulated system's control tool queue the same records for the same words.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools {

struct BadEvent : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// "admitpd", "drive_fw", "cage_fw", "upgrade", "present", "state", "servicemag", "unknown" or a
// number; throws BadEvent for anything else.
uint32_t event_type(const std::string &name);
const char *event_type_names();

struct EventFields {
    std::optional<uint64_t> wwn;
    uint32_t old_state;        // a state change's states and reason (default: valid -> invalid, 0)
    uint32_t new_state;
    int reason = 0;
    uint32_t pdid = 0xFFFFFFFEu;  // the drive id of a state change, when known
    int node = 0;                 // the node the event is said to come from
};
// The fields of an event of `type` from KEY=VALUE words: wwn for every type that names one drive
// (all but upgrade, servicemag and unknown), and old, new and reason for a state change. Throws
// BadEvent for a word that is not KEY=VALUE, an unknown or repeated key, a key the type does not
// take, or a value that is not a number or beyond its field in the record (32 bits for the states,
// 31 for the reason).
EventFields event_fields(uint32_t type, const std::vector<std::string> &words);

// The record's bytes: a state change record (80 bytes), a drive record (56 bytes) when the type
// names one drive or a WWN is given, else the bare header. Throws BadEvent when the type needs a
// WWN and none is given.
std::string make_event_record(uint32_t type, const EventFields &f);

// One line about a record: "type=T total_len=L [wwn=W] [old=O new=N reason=R]".
std::string describe_event_record(const std::string &bytes);

}  // namespace tools
