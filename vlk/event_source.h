// The event source: a durable queue of event records per consumer. An event stays queued until
// its consumer acknowledges it, so a consumer that dies first is given it again.
#pragma once

#include <string>
#include <vector>

#include "vlk_evt.h"

namespace vlk {

// A queued event as an operator sees it: its name in the queue and its bytes.
struct QueuedEvent {
    std::string name;
    std::string bytes;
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
    // Producer and operator side: queue a record (returns its name); the queue, oldest first.
    virtual std::string post(int consumer, const std::string &bytes) = 0;
    virtual std::vector<QueuedEvent> queued(int consumer) = 0;
};

}  // namespace vlk
