#include "drive_pull.h"

#include <cstdio>

#include "collect/dumpfile.h"
#include "collect/pull.h"
#include "core/settings.h"
#include "vlk_clock.h"
#include "vlk_docdb.h"

void read_drive_record(disk_t *pd, drive_record_t *r)
{
    snprintf(r->key, sizeof(r->key), "%016llX", (unsigned long long)pd->d_wwn);
    r->rec = log_rec_t{{disk_primarynode(pd), disk_secondarynode(pd)}, {0, 0}};
    r->reclen = sizeof(r->rec);
    r->pr_status = read_pr_table_wuxo(r->key, &r->rec, &r->reclen);
}

int pull_drive_now(disk_t *pd)
{
    drive_record_t r;
    read_drive_record(pd, &r);
    remove_stale_log(r.pr_status, r.key, &r.rec, r.reclen, pd);
    return do_wuxo(vlk_time(), pd, &r.rec, r.reclen, sys_sn);
}
