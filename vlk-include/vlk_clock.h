// The one seam for time and sleeping. The daemon asks the clock; tests install a virtual one.
#pragma once

#include <ctime>

namespace vlk {

class Clock {
public:
    virtual ~Clock() = default;
    virtual time_t now() = 0;
    virtual void sleep_seconds(unsigned seconds) = 0;
};

// The real clock, used unless a test installs another.
Clock &real_clock();
// Installs `clock` (null restores the real clock); returns the previous one.
Clock *set_clock(Clock *clock);

}  // namespace vlk

time_t vlk_time(void);
void vlk_sleep(unsigned seconds);
