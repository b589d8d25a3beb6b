// Each pull's and stamp's outcome, told where operators look: counted in the metrics, and a
// drive's last failure by this node kept in the repository's failure table until an attempt of
// the same kind succeeds on it.
#pragma once

#include <ctime>

#include "record/status_tables.h"
#include "vlk_types.h"

// `errtext` is the failure's text as logged (empty on success); `ftime` the new dump's time.
void report_pull(vlk_u64 wwn, int status, vlk_u32 bytes, time_t ftime, const char *errtext);
void report_stamp(vlk_u64 wwn, status_t status, failure_reason_t reason, const char *errtext);
// This node's failures as the repository holds them, read once at start: a success writes to the
// table only when it clears a failure recorded there.
void load_failures(void);
// Which step of a pull failed, from the first failure of its error text.
failure_reason_t pull_failure_reason(const char *errtext);
