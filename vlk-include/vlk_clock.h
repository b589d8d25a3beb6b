// The one seam for time and sleeping. The daemon asks the clock; tests install a virtual one
// (vlk::Clock and vlk::set_clock in vlk_cxx.h).
#pragma once

#include "vlk_types.h"

VLK_BEGIN_DECLS

time_t vlk_time(void);
void vlk_sleep(unsigned seconds);

VLK_END_DECLS
