// The work a thread does as master (drive commands for events) stops when mastership may have run
// out. A thread works as master once it has waited for mastership or fetched an event; from then
// on each drive command it sends is first checked against the mastership's own deadline, so that a
// master that stalled past its lease (or whose renewals went unanswered) sends nothing after
// another node could have become master.
#pragma once

#include "vlk_docdb.h"

namespace vlk {

void note_master_thread();
// True when the calling thread works as master and mastership may have run out: the command is
// then answered here as failed and not sent (one line on standard error says why).
bool refused_for_lost_mastership(const disk_t *pd, docdb_t *dc);

}  // namespace vlk
