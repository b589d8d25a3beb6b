// The time seam: the real clock unless a test installs a virtual one.
#include <unistd.h>

#include <atomic>
#include <ctime>

#include "vlk_cxx.h"

namespace vlk {

namespace {
class RealClock : public Clock {
public:
    time_t now() override { return time(nullptr); }
    void sleep_seconds(unsigned seconds) override
    {
        // sleep() may return early on a signal; the caller asked for the whole pause.
        struct timespec left = {(time_t)seconds, 0};
        while (nanosleep(&left, &left) != 0) {
        }
    }
};
RealClock the_real_clock;
std::atomic<Clock *> installed{&the_real_clock};
}  // namespace

Clock &real_clock() { return the_real_clock; }

Clock *set_clock(Clock *clock)
{
    return installed.exchange(clock ? clock : &the_real_clock);
}

}  // namespace vlk

time_t vlk_time(void) { return vlk::installed.load()->now(); }
void vlk_sleep(unsigned seconds) { vlk::installed.load()->sleep_seconds(seconds); }
