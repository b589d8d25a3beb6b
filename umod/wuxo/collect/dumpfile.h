// Dump file naming and removal of a node's previous dump of a drive.
#pragma once

#include <ctime>

#include "record/prtable.h"
#include "vlk_mcall.h"

void get_logdump_fname(const disk_t *pd, char *fname, time_t t);
void remove_log_file(const char *d_sn);
void remove_stale_log(int pr_status, const char *key, log_rec_t *rec, vlk_u32 reclen, disk_t *pd);
