// Drive transport: one CDB to one drive on one node, data in or out, with status, sense data and
// the length transferred.
#pragma once

#include "vlk_docdb.h"

namespace vlk {

class DriveTransport {
public:
    virtual ~DriveTransport() = default;
    // Runs dc's CDB on node dc_hdr.io_node; sets dc_xferedlen, dc_status, dc_sense and io_ertxt.
    virtual status_t drive_command(const disk_t *pd, docdb_t *dc) = 0;
    // A command answered by the fault layer without reaching the drive, with its outcome already in
    // dc. A transport that keeps a record of the commands its drives received adds it there.
    virtual void note_answered_elsewhere(const disk_t * /*pd*/, const docdb_t * /*dc*/) {}
};

}  // namespace vlk
