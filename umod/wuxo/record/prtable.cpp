// Collection record table: one transaction per operation, the table looked up and released each time.
#include "prtable.h"

#include <cstring>

#include "core/settings.h"
#include "vlk_docdb.h"
#include "vlk_pr.h"

static const char PR_TABLE_NAME[] = "wuxo";
static const int PR_TABLE_FLAGS = PRFLG_CREATE | PRFLG_REPLICATE;

namespace {
// What the body of a record transaction asks for at its end: commit, or abort because a step
// failed (the transaction's result is then -1).
enum class trans_end { commit, fail };
}  // namespace

// Runs of a modification's body after its commit met a change by another node, each reading afresh.
static const int PR_NUM_RERUN = 3;

// One read-write transaction on the table: lookup, start, `body`, commit (or abort), release.
// The commit's result is the transaction's: a failure inside the body that is followed by a
// successful commit still gives 0. A failed start skips the body and the commit; the table is
// released whenever the lookup succeeded, and a failed release makes the result -1.
// With `rerun`, a commit that meets another node's change runs the body again, reading afresh:
// the body decides from what it reads, so the repository may answer its first reads from what
// this process last read or wrote, and a read-modify-write costs the commit alone.
template <class Body>
static int in_pr_transaction(const char *key, const char *lookup_failed_format, Body body, bool rerun = false)
{
    pr_tableid tableid;
    int status = pr_lookup_table(PR_TABLE_NAME, PR_TABLE_FLAGS, &tableid);
    if (status != 0) {
        wuxo_log(WUXO_ERROR, lookup_failed_format, key, status);
        return -1;
    }
    struct run_t {
        Body *body;
        bool ran = false;
        trans_end end = trans_end::fail;
    } run{&body};
    auto body_run = [](pr_transid t, pr_tableid *ids, void *arg) {
        auto *r = static_cast<run_t *>(arg);
        r->ran = true;
        r->end = (*r->body)(t, ids[0]);
        return r->end == trans_end::commit ? (int)PR_TRANS_COMMIT : (int)PR_TRANS_ROLLBACK;
    };
    status = pr_run_trans(&tableid, 1, PR_MODE_RW, PR_NUM_RETRY, PR_SLEEP_TIME, rerun ? PR_NUM_RERUN : 0, body_run,
                          &run);
    if (!run.ran) {
        wuxo_log(WUXO_ERROR, "Failed to start PR transaction. Key %s. Code %d", key, status);
    } else if (run.end == trans_end::commit) {
        if (status != 0)
            wuxo_log(WUXO_ERROR, "Failed to commit PR transaction.Key %s code %d", key, status);
    } else if (run.end == trans_end::fail) {
        status = -1;
    }
    int r = pr_release_table(tableid);
    if (r != 0) {
        wuxo_log(WUXO_ERROR, "Failed to release PR table. Key %s code %d", key, r);
        return -1;
    }
    return status == 0 ? 0 : -1;
}

namespace {
// Room for a stored value longer than a record, so that one is seen as such and not cut to fit.
union stored_value_t {
    log_rec_t rec;
    char bytes[sizeof(log_rec_t) + 8];
};

// Reads the stored value of `key`: 0 and the record when it is whole, 1 when it is there but not
// a record's length (written by something else, or cut), a repository code when the read failed.
int read_stored_record(const char *key, int keylen, log_rec_t *rec, pr_transid t, pr_tableid id)
{
    stored_value_t v;
    memset(&v, 0, sizeof(v));
    vlk_u32 len = sizeof(v);
    int status = pr_read_value(key, keylen, &v, &len, t, id);
    if (status != 0) {
        wuxo_log(WUXO_ERROR, "Failed to read entry. Key %s code %d", key, status);
        return status;
    }
    if (len != sizeof(log_rec_t)) {
        wuxo_log(WUXO_ERROR, "Entry of key %s is not %u bytes long: taken as no entry", key,
                 (unsigned)sizeof(log_rec_t));
        return 1;
    }
    *rec = v.rec;
    return 0;
}
}  // namespace

int read_pr_table_wuxo(const char *key, log_rec_t *rec, vlk_u32 *reclen)
{
    int keylen = (int)strlen(key);
    // A key that could not be checked or read is no record: the caller must not act as if the
    // repository had said that there is none.
    bool unread = false;
    int status = in_pr_transaction(key, "Failed to lookup/create PR table. key %s code %d ", [&](pr_transid t, pr_tableid id) {
        int exists = 0;
        int status = pr_key_exists(key, keylen, &exists, t, id);
        if (status != 0) {
            wuxo_log(WUXO_ERROR, "Failed to check key %s. Code %d", key, status);
            unread = true;
            return trans_end::commit;
        }
        if (exists == 1) {
            status = read_stored_record(key, keylen, rec, t, id);
            if (status == 0) {
                wuxo_log(WUXO_PROGRESS, "Key %s found", key);
                return trans_end::commit;
            }
            if (status != 1) {
                unread = true;
                return trans_end::commit;
            }
            // A value of the wrong length is replaced whole, as if there had been none.
        } else {
            wuxo_log(WUXO_PROGRESS, "Key %s doesn't exist.", key);
        }
        *reclen = sizeof(log_rec_t);
        status = pr_set_entry(key, keylen, rec, *reclen, t, id);
        if (status != 0)
            wuxo_log(WUXO_ERROR, "Failed to init entry. Key %s code %d", key, status);
        return trans_end::commit;
    });
    return unread ? -1 : status;
}

static bool store_entry(const char *key, const log_rec_t *rec, vlk_u32 reclen, pr_transid t, pr_tableid id)
{
    int status = pr_set_entry(key, (int)strlen(key), rec, reclen, t, id);
    if (status != 0)
        wuxo_log(WUXO_ERROR, "Failed to update entry. Key %s code %d", key, status);
    return status == 0;
}

int set_pr_table_entry_wuxo(const char *key, log_rec_t *rec, vlk_u32 reclen)
{
    return in_pr_transaction(key, "Failed to lookup/create PR table. Key %s code %d", [&](pr_transid t, pr_tableid id) {
        store_entry(key, rec, reclen, t, id);
        return trans_end::commit;
    });
}

int modify_pr_entry_wuxo(const char *key, log_rec_t *rec, vlk_u32 /*reclen*/, bool (*change)(log_rec_t *, void *),
                         void *arg)
{
    int keylen = (int)strlen(key);
    return in_pr_transaction(key, "Failed to lookup/create PR table. Key %s code %d", [&](pr_transid t, pr_tableid id) {
        // Start from the record as stored now, so another node's pair is never overwritten with a
        // stale copy. A record that cannot be checked or read is left as it is: writing the
        // caller's copy could undo the other node's half.
        log_rec_t stored = *rec;
        int exists = 0;
        int status = pr_key_exists(key, keylen, &exists, t, id);
        if (status != 0) {
            wuxo_log(WUXO_ERROR, "Failed to check key %s. Code %d", key, status);
            return trans_end::fail;
        }
        if (exists == 1) {
            // A value of the wrong length holds no pair to keep: the caller's copy replaces it whole.
            log_rec_t fresh;
            status = read_stored_record(key, keylen, &fresh, t, id);
            if (status == 0)
                stored = fresh;
            else if (status != 1)
                return trans_end::fail;
        }
        // Nothing to write is committed all the same: the decision may rest on a remembered read,
        // which only the commit checks (and a stale one runs the body again).
        if (!change(&stored, arg))
            return trans_end::commit;
        if (!store_entry(key, &stored, sizeof(stored), t, id))
            return trans_end::fail;
        *rec = stored;
        return trans_end::commit;
    }, true);
}

namespace {
struct pull_time {
    const disk_t *pd;
    time_t ftime;
    time_t replaced = 0;  // this node's pull time the record held before, 0 for none
    bool taken = false;   // a pair took the time
};
}  // namespace

// This node's pair, or the first pair whose node owns neither of the drive's paths any more.
static bool store_pull_time(log_rec_t *rec, void *arg)
{
    auto *p = static_cast<pull_time *>(arg);
    p->taken = false;
    p->replaced = 0;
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
        rec->node[i] = mynode;  // the old time names another node's dump, not one of this node's
    } else {
        p->replaced = rec->time[i];
    }
    rec->time[i] = p->ftime;
    p->taken = true;
    return true;
}

int record_pull_time(log_rec_t *rec, vlk_u32 reclen, const char *key, disk_t *pd, time_t ftime, time_t *replaced)
{
    pull_time p{pd, ftime};
    int status = modify_pr_entry_wuxo(key, rec, reclen, store_pull_time, &p);
    *replaced = p.replaced;
    return status == 0 && p.taken ? 0 : -1;
}

void update_pr(log_rec_t *rec, vlk_u32 reclen, const char *key, disk_t *pd, time_t ftime)
{
    time_t replaced;
    record_pull_time(rec, reclen, key, pd, ftime, &replaced);
}
