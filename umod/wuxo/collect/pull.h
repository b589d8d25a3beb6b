// Error-history log pull: READ BUFFER snapshot, reads and clear into a dump file.
#pragma once

#include <ctime>

#include "record/prtable.h"
#include "vlk_docdb.h"

extern const vlk_u8 BUFFER_MODE_CREATE;
extern const vlk_u8 BUFFER_MODE_READ;
extern const vlk_u8 BUFFER_MODE_CLEAR;
extern const vlk_u8 BUFFER_ID_CREATE;
extern const vlk_u8 BUFFER_ID_READ_SHORT;
extern const vlk_u8 BUFFER_ID_CLEAR;

int init_cdb(docdb_t *dc, disk_t *pd, int buflen, int time_out, char buftype);
void cdb_create(docdb_t *dc);
void cdb_read(docdb_t *dc);
void cdb_clear(docdb_t *dc);
int wuxo_action(disk_t *pd, time_t *ftime);
int do_wuxo(time_t now, disk_t *pd, log_rec_t *rec, vlk_u32 reclen, const char *sys_sn);

// What a pull left behind, for the caller that removes the dump it replaced.
struct pull_result_t {
    time_t ftime = 0;      // the new dump's time (its name)
    bool recorded = false; // this node's pair now holds ftime
    time_t replaced = 0;   // the pair's time before: the dump the new one replaces, 0 for none
};
// do_wuxo, saying what it stored.
int pull_and_record(time_t now, disk_t *pd, log_rec_t *rec, vlk_u32 reclen, pull_result_t *out);
