// Collection record table: one transaction per operation, the table looked up and released each time.
#include "prtable.h"

#include <cstring>

#include "core/settings.h"
#include "vlk_docdb.h"
#include "vlk_pr.h"

static const char PR_TABLE_NAME[] = "wuxo";
static const int PR_TABLE_FLAGS = PRFLG_CREATE | PRFLG_REPLICATE;

int read_pr_table_wuxo(const char *key, log_rec_t *rec, vlk_u32 *reclen)
{
    pr_tableid tableid;
    pr_transid transid;
    int keylen = (int)strlen(key);
    int status = pr_lookup_table(PR_TABLE_NAME, PR_TABLE_FLAGS, &tableid);
    if (status != 0) {
        wuxo_log(WUXO_ERROR, "Failed to lookup/create PR table. key %s code %d ", key, status);
        return -1;
    }
    status = pr_start_trans_retry(&tableid, 1, PR_MODE_RW, &transid, PR_NUM_RETRY, PR_SLEEP_TIME);
    if (status != 0) {
        wuxo_log(WUXO_ERROR, "Failed to start PR transaction. Key %s. Code %d", key, status);
    } else {
        int exists = 0;
        status = pr_key_exists(key, keylen, &exists, transid, tableid);
        if (status != 0) {
            wuxo_log(WUXO_ERROR, "Failed to check key %s. Code %d", key, status);
        } else if (exists == 1) {
            status = pr_read_value(key, keylen, rec, reclen, transid, tableid);
            if (status != 0)
                wuxo_log(WUXO_ERROR, "Failed to read entry. Key %s code %d", key, status);
            else
                wuxo_log(WUXO_PROGRESS, "Key %s found", key);
        } else {
            wuxo_log(WUXO_PROGRESS, "Key %s doesn't exist.", key);
            status = pr_set_entry(key, keylen, rec, *reclen, transid, tableid);
            if (status != 0)
                wuxo_log(WUXO_ERROR, "Failed to init entry. Key %s code %d", key, status);
        }
        status = pr_commit_trans(transid);
        if (status != 0)
            wuxo_log(WUXO_ERROR, "Failed to commit PR transaction.Key %s code %d", key, status);
    }
    int r = pr_release_table(tableid);
    if (r != 0) {
        wuxo_log(WUXO_ERROR, "Failed to release PR table. Key %s code %d", key, r);
        return -1;
    }
    return status == 0 ? 0 : -1;
}

int set_pr_table_entry_wuxo(const char *key, log_rec_t *rec, vlk_u32 reclen)
{
    pr_tableid tableid;
    pr_transid transid;
    int status = pr_lookup_table(PR_TABLE_NAME, PR_TABLE_FLAGS, &tableid);
    if (status != 0) {
        wuxo_log(WUXO_ERROR, "Failed to lookup/create PR table. Key %s code %d", key, status);
        return -1;
    }
    status = pr_start_trans_retry(&tableid, 1, PR_MODE_RW, &transid, PR_NUM_RETRY, PR_SLEEP_TIME);
    if (status != 0) {
        wuxo_log(WUXO_ERROR, "Failed to start PR transaction. Key %s. Code %d", key, status);
    } else {
        status = pr_set_entry(key, (int)strlen(key), rec, reclen, transid, tableid);
        if (status != 0)
            wuxo_log(WUXO_ERROR, "Failed to update entry. Key %s code %d", key, status);
        status = pr_commit_trans(transid);
        if (status != 0)
            wuxo_log(WUXO_ERROR, "Failed to commit PR transaction.Key %s code %d", key, status);
    }
    int r = pr_release_table(tableid);
    if (r != 0) {
        wuxo_log(WUXO_ERROR, "Failed to release PR table. Key %s code %d", key, r);
        return -1;
    }
    return status == 0 ? 0 : -1;
}

int modify_pr_entry_wuxo(const char *key, log_rec_t *rec, vlk_u32 reclen, bool (*change)(log_rec_t *, void *),
                         void *arg)
{
    pr_tableid tableid;
    pr_transid transid;
    int keylen = (int)strlen(key);
    int status = pr_lookup_table(PR_TABLE_NAME, PR_TABLE_FLAGS, &tableid);
    if (status != 0) {
        wuxo_log(WUXO_ERROR, "Failed to lookup/create PR table. Key %s code %d", key, status);
        return -1;
    }
    status = pr_start_trans_retry(&tableid, 1, PR_MODE_RW, &transid, PR_NUM_RETRY, PR_SLEEP_TIME);
    if (status != 0) {
        wuxo_log(WUXO_ERROR, "Failed to start PR transaction. Key %s. Code %d", key, status);
    } else {
        // Start from the record as stored now, so another node's pair is never overwritten with a
        // stale copy; when it cannot be read, the caller's copy is all there is.
        log_rec_t stored = *rec;
        int exists = 0;
        if (pr_key_exists(key, keylen, &exists, transid, tableid) == 0 && exists == 1) {
            log_rec_t fresh;
            memset(&fresh, 0, sizeof(fresh));
            vlk_u32 len = sizeof(fresh);
            if (pr_read_value(key, keylen, &fresh, &len, transid, tableid) == 0 && len == sizeof(fresh))
                stored = fresh;
        }
        if (change(&stored, arg)) {
            status = pr_set_entry(key, keylen, &stored, reclen, transid, tableid);
            if (status != 0)
                wuxo_log(WUXO_ERROR, "Failed to update entry. Key %s code %d", key, status);
            *rec = stored;
            int c = pr_commit_trans(transid);
            if (c != 0) {
                wuxo_log(WUXO_ERROR, "Failed to commit PR transaction.Key %s code %d", key, c);
                status = c;
            }
        } else {
            pr_abort_trans(transid);
        }
    }
    int r = pr_release_table(tableid);
    if (r != 0) {
        wuxo_log(WUXO_ERROR, "Failed to release PR table. Key %s code %d", key, r);
        return -1;
    }
    return status == 0 ? 0 : -1;
}

namespace {
struct pull_time {
    const disk_t *pd;
    time_t ftime;
};
}  // namespace

// This node's pair, or the first pair whose node owns neither of the drive's paths any more.
static bool store_pull_time(log_rec_t *rec, void *arg)
{
    auto *p = static_cast<pull_time *>(arg);
    int i;
    for (i = 0; i < 2; i++) {
        if (rec->node[i] == mynode)
            break;
    }
    if (i == 2) {
        for (i = 0; i < 2; i++) {
            if (rec->node[i] != disk_primarynode(p->pd) && rec->node[i] != disk_secondarynode(p->pd))
                break;
        }
        if (i == 2)
            return false;
        rec->node[i] = mynode;
    }
    rec->time[i] = p->ftime;
    return true;
}

void update_pr(log_rec_t *rec, vlk_u32 reclen, const char *key, disk_t *pd, time_t ftime)
{
    pull_time p{pd, ftime};
    modify_pr_entry_wuxo(key, rec, reclen, store_pull_time, &p);
}
