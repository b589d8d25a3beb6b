/*
 * Reads a drive's record under its WWN key and pulls its log, removing the dump the new one
 * replaced only after a successful, recorded pull; pull_drive_now chains both at the current time.
 */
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

int pull_replacing_dump(time_t now, disk_t *pd, drive_record_t *r)
{
    pull_result_t out;
    int status = pull_and_record(now, pd, &r->rec, r->reclen, &out);
    if (status == 0 && out.recorded)
        remove_replaced_dump(pd, out.replaced, out.ftime);
    return status;
}

int pull_drive_now(disk_t *pd)
{
    drive_record_t r;
    read_drive_record(pd, &r);
    return pull_replacing_dump(vlk_time(), pd, &r);
}
