// C++ conveniences over the C platform interface: typed management calls, request release that
// empties the caller's pointer, and the replaceable clock. Header-only except the clock, which the
// layer's C++ part provides; a C platform library need provide none of it.
#pragma once

#include <ctime>

#include "vlk_clock.h"
#include "vlk_ioctl.h"
#include "vlk_mcall.h"

// Performs a management call on a typed request; a variable-length answer may replace *request.
template <class R>
inline int vlkcall(R **request)
{
    mcall_t *m = reinterpret_cast<mcall_t *>(*request);
    int rc = vlkcall_raw(&m);
    *request = reinterpret_cast<R *>(m);
    return rc;
}

template <class R>
inline int vlkmcall(R **request)
{
    mcall_t *m = reinterpret_cast<mcall_t *>(*request);
    int rc = vlkmcall_raw(&m);
    *request = reinterpret_cast<R *>(m);
    return rc;
}

// Releases a request and empties the caller's pointer.
template <class R>
inline void ioctl_free(R **request)
{
    if (request && *request) {
        ioctl_free_raw(*request);
        *request = nullptr;
    }
}

namespace vlk {

class Clock {
public:
    virtual ~Clock() = default;
    virtual time_t now() = 0;
    virtual void sleep_seconds(unsigned seconds) = 0;
};

// The real clock, used unless a test installs another.
Clock &real_clock();
// Installs `clock` (null restores the real clock); returns the previous one; vlk_time() and
// vlk_sleep() go through it.
Clock *set_clock(Clock *clock);

}  // namespace vlk
