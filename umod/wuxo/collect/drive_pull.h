// A drive's collection record read for a pull, and the immediate pull of a drive.
#pragma once

#include <ctime>

#include "record/prtable.h"
#include "vlk_mcall.h"

struct drive_record_t {
    char key[20];     // the WWN key
    log_rec_t rec;    // as read, or as prepared when the read failed or the key was new
    vlk_u32 reclen;
    int pr_status;    // the read's result
};

// Reads the drive's record, storing {primary, secondary, 0, 0} when it has none.
void read_drive_record(disk_t *pd, drive_record_t *r);
// Removes this node's previous dump of the drive and pulls its log now, whatever its record says.
// The caller holds the drive's lock.
int pull_drive_now(disk_t *pd);
