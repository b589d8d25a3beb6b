// The drive events the udev monitor has yet to queue. Each is tried at once; one that fails (the
// queue did not answer, a file error) is logged and stays pending, in order, tried again after a
// pause that doubles from one second up to half a minute. Every event carries its key (event_source.h),
// so a retry after an attempt whose outcome was unknown never queues it twice.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "../event_source.h"

namespace vlk::host {

class PendingPosts {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds FIRST_PAUSE{1};
    static constexpr std::chrono::seconds LONGEST_PAUSE{30};

    PendingPosts(EventSource &queue, int consumer);
    // Adds a record under its key, `what` naming it for the operator ("drive ... appeared: present
    // event"), and queues what is due.
    void add(const std::string &bytes, const std::string &what, PostKey key);
    // Queues the pending records, oldest first, until one fails or is not yet due.
    void post_due();
    // When the oldest pending record is due; empty when none is pending.
    std::optional<Clock::time_point> next_due() const;

private:
    struct Pending {
        std::string bytes, what;
        PostKey key;
        int failures = 0;
        Clock::time_point due;
    };
    EventSource &queue_;
    int consumer_;
    std::deque<Pending> pending_;
};

}  // namespace vlk::host
