// A clock that only moves when the code under test sleeps.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "vlk_cxx.h"

namespace wuxo_test {

class VirtualClock : public vlk::Clock {
public:
    explicit VirtualClock(time_t start = 1700000000) : now_(start) {}
    time_t now() override
    {
        std::lock_guard<std::mutex> g(m_);
        return now_;
    }
    void sleep_seconds(unsigned seconds) override
    {
        std::function<void(unsigned)> hook;
        {
            std::lock_guard<std::mutex> g(m_);
            now_ += seconds;
            sleeps_.push_back(seconds);
            hook = on_sleep_;
        }
        if (hook)
            hook(seconds);
    }
    void advance(time_t seconds)
    {
        std::lock_guard<std::mutex> g(m_);
        now_ += seconds;
    }
    std::vector<unsigned> sleeps()
    {
        std::lock_guard<std::mutex> g(m_);
        return sleeps_;
    }
    void clear_sleeps()
    {
        std::lock_guard<std::mutex> g(m_);
        sleeps_.clear();
    }
    // Called after every sleep, with the clock already advanced: lets a test change the system
    // while the code under test waits, or stop an endless loop by throwing.
    void on_sleep(std::function<void(unsigned)> hook)
    {
        std::lock_guard<std::mutex> g(m_);
        on_sleep_ = std::move(hook);
    }

private:
    std::mutex m_;
    time_t now_;
    std::vector<unsigned> sleeps_;
    std::function<void(unsigned)> on_sleep_;
};

// Installs a clock for the object's life.
class ClockGuard {
public:
    explicit ClockGuard(vlk::Clock *c) : prev_(vlk::set_clock(c)) {}
    ~ClockGuard() { vlk::set_clock(prev_); }

private:
    vlk::Clock *prev_;
};

}  // namespace wuxo_test
