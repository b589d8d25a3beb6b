// Metrics in the Prometheus text format, for a monitoring agent that collects text files from a
// directory. Kept only when WUXO_METRICS_DIR names that directory; the file is replaced whole
// (written aside, then renamed), so a reader never sees half of it. A write that fails (the
// directory missing, not a directory, read-only or full) is logged once at level 2, and the first
// write that succeeds after it once at level 3; the file keeps its older content meanwhile.
//
// The file is written at start, once seeded from the repository (metrics_seed), after every slot,
// pull and event, and by a ticker thread at least every 60 seconds, so that its age tells whether
// the daemon lives even through a long slot or a suspended cycle.
#pragma once

#include <cstddef>
#include <ctime>

#include "record/prtable.h"
#include "record/status_tables.h"
#include "vlk_types.h"

// Reads WUXO_METRICS_DIR and starts every figure afresh; without the directory every call below
// does nothing but count.
void metrics_init(void);
// A pull's outcome; `bytes` are those it read, `reason` counts a failure.
void metrics_pull(vlk_u64 wwn, int status, vlk_u32 bytes, time_t when, failure_reason_t reason);
// A stamp's outcome (that of its last send).
void metrics_stamp(status_t status, failure_reason_t reason);
// One event handled by the event thread.
void metrics_event(void);
// This node took the master role (a node that loses it ends its process).
void metrics_master(void);
// When the daemon started collecting, and with which cycle.
void metrics_started(time_t start, double cycle_seconds);
void metrics_cycle_start(time_t start);
void metrics_slot(int owned, int eligible, double interval);
// The eligible drives this node pulls (it is their primary node), as the latest disk show says.
void metrics_primary_drives(const vlk_u64 *wwns, size_t count);
// A drive's collection record as read from the repository: its latest pull by any node, and this
// node's own latest pull.
void metrics_record(vlk_u64 wwn, const log_rec_t *rec);
// How many drives' last pull or stamp on this node failed.
void metrics_failing(int drives);
// Writes the file.
void metrics_write(void);
// A directory is set: there is a file to write.
bool metrics_wanted(void);

// Reads what the repository holds (the disk show for the drives this node pulls, every collection
// record) into the figures and writes the file: called once the platform is up.
void metrics_seed(time_t started);
// Starts the thread that writes the file every 30 seconds, when there is a file to write.
void metrics_start_ticker(void);
