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
// Pulls the drive's log and, once the new dump is whole under its name and the record holds its
// time, removes the dump it replaces: a pull that fails, or a record that cannot be written,
// leaves the previous dump and the record naming it as they were. The caller holds the drive's lock.
int pull_replacing_dump(time_t now, disk_t *pd, drive_record_t *r);
// Reads the drive's record and pulls its log now, whatever the record says (as above).
int pull_drive_now(disk_t *pd);
