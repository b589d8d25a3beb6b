// Persistent repository operations.
#include "../platform.h"
#include "../repo/run_transaction.h"
#include "call_log.h"
#include "vlk_pr.h"

using vlk::platform;

// Initialisation does nothing here beyond the log line; the result is always 0.
int pr_init(void)
{
    vlk::note_call("pr_init");
    return 0;
}

int pr_get_state(void)
{
    vlk::note_call("pr_get_state");
    return platform().repository->state();
}

// Of the repository calls, only pr_init and pr_get_state write to the call log; this one and those
// below do not.
pr_error_t pr_lookup_table(const char *name, int flags, pr_tableid *tableid)
{
    return platform().repository->lookup_table(name, flags, tableid);
}

pr_error_t pr_start_trans_retry(pr_tableid *tableids, int ntables, int mode, pr_transid *transid, int nretry,
                                int sleep_time)
{
    // The retries and the sleep between them are left to the repository itself.
    return platform().repository->start_trans(tableids, ntables, mode, transid, nretry, sleep_time);
}

pr_error_t pr_key_exists(const void *key, int keylen, int *exists, pr_transid transid, pr_tableid tableid)
{
    return platform().repository->key_exists(key, keylen, exists, transid, tableid);
}

pr_error_t pr_read_value(const void *key, int keylen, void *value, vlk_u32 *len, pr_transid transid,
                         pr_tableid tableid)
{
    return platform().repository->read_value(key, keylen, value, len, transid, tableid);
}

pr_error_t pr_set_entry(const void *key, int keylen, const void *value, vlk_u32 len, pr_transid transid,
                        pr_tableid tableid)
{
    return platform().repository->set_entry(key, keylen, value, len, transid, tableid);
}

pr_error_t pr_next_key(const void *prev, int prevlen, void *key, int *keylen, pr_transid transid,
                       pr_tableid tableid)
{
    return platform().repository->next_key(prev, prevlen, key, keylen, transid, tableid);
}

pr_error_t pr_read_entries(pr_entry_fn fn, void *arg, pr_transid transid, pr_tableid tableid)
{
    // A null callback gives PR_FAIL before anything is read.
    if (!fn)
        return PR_FAIL;
    std::vector<vlk::RepoEntry> entries;
    // Every entry is read into memory before the first callback runs. On a failed read, fn is
    // never called, so no partial listing is delivered.
    pr_error_t rc = platform().repository->read_entries(transid, tableid, &entries);
    if (rc != PR_SUCCESS)
        return rc;
    for (const vlk::RepoEntry &e : entries)
        fn(e.key.data(), (int)e.key.size(), e.value.data(), (vlk_u32)e.value.size(), arg);
    return PR_SUCCESS;
}

pr_error_t pr_commit_trans(pr_transid transid)
{
    return platform().repository->commit(transid);
}

pr_error_t pr_abort_trans(pr_transid transid)
{
    return platform().repository->abort(transid);
}

pr_error_t pr_run_trans(pr_tableid *tableids, int ntables, int mode, int nretry, int sleep_time, int nconflict,
                        pr_trans_body body, void *arg)
{
    // Conflict replays happen inside run_transaction, so body may run up to nconflict + 1 times
    // and must not keep state from an earlier run.
    return vlk::run_transaction(*platform().repository, tableids, ntables, mode, nretry, sleep_time, nconflict, body,
                                arg);
}

pr_error_t pr_release_table(pr_tableid tableid)
{
    // Releasing the table is separate from ending the transaction; a caller commits or aborts
    // first.
    return platform().repository->release_table(tableid);
}
