/*
 * Builds event records byte for byte. Each builder value-initializes one record type and fills its
 * own fields; fill_header then stamps the shared header with the current time and the node, and
 * bytes_of copies the whole struct as raw bytes.
 */
#include "event_records.h"

#include <sys/time.h>

#include "vlk_evt.h"

namespace vlk {

namespace {

// The event's id and time as the event manager gives them: its node and the moment it was made.
void fill_header(evt_t *h, uint32_t type, uint32_t len, int node)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // A clock of 12 s and 345 µs gives id 345, eincn 12 and evt_time 12000345.
    h->evt_id.id = (uint32_t)tv.tv_usec;
    // Only the node's low 8 bits are kept.
    h->evt_id.nid = (uint8_t)node;
    h->evt_id.eincn = (uint64_t)tv.tv_sec;
    h->evt_time = (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
    h->type = type;
    // total_len is the size of the whole record the caller passes, not just the header.
    h->total_len = len;
}

template <class R>
std::string bytes_of(const R &r)
{
    // sizeof(r) bytes in memory order, so the layout and byte order are this machine's.
    return std::string(reinterpret_cast<const char *>(&r), sizeof(r));
}

}  // namespace

std::string bare_event_record(uint32_t type, int node)
{
    evt_t e{};
    fill_header(&e, type, sizeof(e), node);
    return bytes_of(e);
}

std::string drive_event_record(uint32_t type, uint64_t wwn, int node)
{
    evt_acl_t e{};
    e.acl_wwn = wwn;
    fill_header(&e.hdr, type, sizeof(e), node);
    return bytes_of(e);
}

std::string state_change_record(uint64_t wwn, uint32_t pdid, uint32_t old_state, uint32_t new_state, int reason,
                                int node)
{
    evt_dskstc_t e{};
    e.dskstc_wwn = wwn;
    e.dskstc_pdid = pdid;
    e.dskstc_oldstate = old_state;
    e.dskstc_newstate = new_state;
    e.dskstc_reason = reason;
    fill_header(&e.dskstc_hdr, EVT_DISK_STATE_CHANGE, sizeof(e), node);
    return bytes_of(e);
}

}  // namespace vlk
