// The event source: a durable queue of event records per consumer. An event stays queued until
// its consumer acknowledges it, so a consumer that dies first is given it again.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vlk_evt.h"

namespace vlk {

// A queued event as an operator sees it: its name in the queue and its bytes.
struct QueuedEvent {
    std::string name;
    std::string bytes;
};

// A record as a consumer gets it: the queued bytes in an allocation of at least a header, so the
// header's fields can be read; total_len never claims more than was queued. Null without memory.
inline evt_t *event_record_of(const std::string &bytes)
{
    auto *rec = static_cast<evt_t *>(calloc(1, std::max(bytes.size(), sizeof(evt_t))));
    if (!rec)
        return nullptr;
    memcpy(rec, bytes.data(), bytes.size());
    if (rec->total_len > bytes.size())
        rec->total_len = (vlk_u32)bytes.size();
    return rec;
}

// Names a record so it is queued at most once: `producer` is one caller that queues one record at
// a time under its name, `serial` is unique among all the records that producer ever queues.
struct PostKey {
    std::string producer;
    std::string serial;
};

class EventSource {
public:
    virtual ~EventSource() = default;
    // 0 when the process may attach to the event manager's IPC.
    virtual int attach_ipc() { return 0; }
    virtual int get_handle(evt_consumer_handle_t *handle, int consumer) = 0;
    // wait: block until an event arrives; else EM_NO_MORE_EVENTS when none is queued.
    virtual int get_next(evt_consumer_handle_t handle, bool wait, evt_t **evt) = 0;
    virtual int ack(evt_consumer_handle_t handle, evt_t *evt) = 0;
    virtual void release(evt_t *evt) = 0;
    // True when only the master may fetch and acknowledge (the queue is fenced on mastership).
    virtual bool fetch_needs_mastership() const { return false; }
    // Producer and operator side: queue a record (returns its name); the queue, oldest first.
    virtual std::string post(int consumer, const std::string &bytes) = 0;
    // As post, but a record whose key was queued already is not queued again: its name is returned.
    // A post that failed with an unknown outcome (it threw) is asked again with the same key and
    // never queues the record twice. A producer's newer key replaces its older one.
    virtual std::string post_once(int consumer, const std::string &bytes, const PostKey &key) = 0;
    virtual std::vector<QueuedEvent> queued(int consumer) = 0;
};

}  // namespace vlk
