/*
 * Holds drive events still to reach the queue in arrival order and posts them from the front, each
 * attempt passing its record's key to post_once. A failed attempt pushes that record's due time
 * back and ends the pass, so later records never overtake it; next_due tells the caller when
 * post_due is worth calling again.
 */
#include "pending_posts.h"

#include <algorithm>
#include <exception>

#include "vlk_sys.h"

namespace vlk::host {

PendingPosts::PendingPosts(EventSource &queue, int consumer) : queue_(queue), consumer_(consumer) {}

void PendingPosts::add(const std::string &bytes, const std::string &what, PostKey key)
{
    Pending p;
    p.bytes = bytes;
    p.what = what;
    p.key = std::move(key);
    p.due = Clock::now();
    pending_.push_back(std::move(p));
    post_due();
}

void PendingPosts::post_due()
{
    while (!pending_.empty() && pending_.front().due <= Clock::now()) {
        Pending &p = pending_.front();
        bool failed = true;
        std::string why = "unknown error";
        try {
            queue_.post_once(consumer_, p.bytes, p.key);
            failed = false;
        } catch (const std::exception &e) {
            why = e.what();
        } catch (...) {
        }
        if (failed) {
            p.failures++;
            // Failures 1, 2, 3 give pauses of 1, 2 and 4 s; the exponent stops at 5, giving 32 s,
            // which is then cut to 30 s.
            auto pause = std::min<std::chrono::seconds>(FIRST_PAUSE * (1 << std::min(p.failures - 1, 5)), LONGEST_PAUSE);
            p.due = Clock::now() + pause;
            vlk_print_no_evt("vlk: %s not queued (attempt %d): %s; trying again in %lld s\n", p.what.c_str(),
                             p.failures, why.c_str(), (long long)pause.count());
            return;  // in order: the later ones wait for it
        }
        vlk_print_no_evt("vlk: %s queued\n", p.what.c_str());
        pending_.pop_front();
    }
}

std::optional<PendingPosts::Clock::time_point> PendingPosts::next_due() const
{
    if (pending_.empty())
        return std::nullopt;
    return pending_.front().due;
}

}  // namespace vlk::host
