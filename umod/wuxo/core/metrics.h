// Metrics in the Prometheus text format, for a monitoring agent that collects text files from a
// directory. Kept only when WUXO_METRICS_DIR names that directory; the file is replaced whole
// (written aside, then renamed), so a reader never sees half of it. A write that fails (the
// directory missing, not a directory, read-only or full) is logged once at level 2, and the first
// write that succeeds after it once at level 3; the file keeps its older content meanwhile.
#pragma once

#include <ctime>

#include "vlk_types.h"

// Reads WUXO_METRICS_DIR; without it every call below does nothing but count.
void metrics_init(void);
// A pull's outcome; `bytes` are those it read.
void metrics_pull(int status, vlk_u32 bytes, time_t when);
// A stamp's outcome (the status of its first send).
void metrics_stamp(status_t status);
void metrics_cycle_start(time_t start);
void metrics_slot(int owned, int eligible, double interval);
// Writes the file (after every slot and every event).
void metrics_write(void);
