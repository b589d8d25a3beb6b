// Event records as the event manager delivers them, made by a producer: the operator's tools and
// the Linux node's drive monitor queue the same bytes for the same event.
#pragma once

#include <cstdint>
#include <string>

namespace vlk {

// The bare header: a system-wide event.
std::string bare_event_record(uint32_t type, int node);
// A record about one drive (the Application Client event's layout).
std::string drive_event_record(uint32_t type, uint64_t wwn, int node);
// A drive's state change.
std::string state_change_record(uint64_t wwn, uint32_t pdid, uint32_t old_state, uint32_t new_state, int reason,
                                int node);

}  // namespace vlk
