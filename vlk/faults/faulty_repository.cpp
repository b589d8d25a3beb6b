// Faults on the repository operations: each returns the fault's code (PR_EIO unless one is given).
#include "faulty_pieces.h"

namespace vlk {

int FaultyRepository::state()
{
    // Each call below asks for its own pr: operation first. A fault with a positive code returns
    // that code, and one without (such as a broken faults.conf's -1) returns PR_EIO. Only when no
    // fault fires does the call reach the inner repository.
    if (int f = faults_->code("pr:state", PR_EIO))
        return f;
    return inner_->state();
}

pr_error_t FaultyRepository::lookup_table(const char *name, int flags, pr_tableid *id)
{
    if (int f = faults_->code("pr:lookup", PR_EIO))
        return (pr_error_t)f;
    return inner_->lookup_table(name, flags, id);
}

pr_error_t FaultyRepository::release_table(pr_tableid id)
{
    // The table is released whatever the fault answers.
    pr_error_t rc = inner_->release_table(id);
    // A failure of the real release is returned as it is, and no pr:release use is taken then.
    if (rc != PR_SUCCESS)
        return rc;
    // For example, a pr:release fault with code 0 leaves the table released while the caller still
    // sees PR_EIO.
    if (int f = faults_->code("pr:release", PR_EIO))
        return (pr_error_t)f;
    return PR_SUCCESS;
}

pr_error_t FaultyRepository::start_trans(pr_tableid *ids, int n, int mode, pr_transid *tid, int nretry,
                                         int sleep_time)
{
    // On a fault the inner start never runs, so *tid is not written.
    if (int f = faults_->code("pr:start", PR_EIO))
        return (pr_error_t)f;
    return inner_->start_trans(ids, n, mode, tid, nretry, sleep_time);
}

pr_error_t FaultyRepository::key_exists(const void *key, int keylen, int *exists, pr_transid tid, pr_tableid id)
{
    if (int f = faults_->code("pr:exists", PR_EIO))
        return (pr_error_t)f;
    return inner_->key_exists(key, keylen, exists, tid, id);
}

pr_error_t FaultyRepository::read_value(const void *key, int keylen, void *value, vlk_u32 *len, pr_transid tid,
                                        pr_tableid id)
{
    // On a fault neither value nor *len is written.
    if (int f = faults_->code("pr:read", PR_EIO))
        return (pr_error_t)f;
    return inner_->read_value(key, keylen, value, len, tid, id);
}

pr_error_t FaultyRepository::set_entry(const void *key, int keylen, const void *value, vlk_u32 len, pr_transid tid,
                                       pr_tableid id)
{
    if (int f = faults_->code("pr:set", PR_EIO))
        return (pr_error_t)f;
    return inner_->set_entry(key, keylen, value, len, tid, id);
}

pr_error_t FaultyRepository::next_key(const void *prev, int prevlen, void *key, int *keylen, pr_transid tid,
                                      pr_tableid id)
{
    if (int f = faults_->code("pr:next", PR_EIO))
        return (pr_error_t)f;
    return inner_->next_key(prev, prevlen, key, keylen, tid, id);
}

pr_error_t FaultyRepository::read_entries(pr_transid tid, pr_tableid id, std::vector<RepoEntry> *out)
{
    if (int f = faults_->code("pr:entries", PR_EIO))
        return (pr_error_t)f;
    return inner_->read_entries(tid, id, out);
}

pr_error_t FaultyRepository::commit(pr_transid tid)
{
    // A failed commit leaves nothing of the transaction.
    if (int f = faults_->code("pr:commit", PR_EIO)) {
        // The result of abort is not checked. The caller gets the fault's code whatever abort
        // answers, and the inner commit never runs.
        inner_->abort(tid);
        return (pr_error_t)f;
    }
    return inner_->commit(tid);
}

}  // namespace vlk
