#include "run_transaction.h"

namespace vlk {

pr_error_t run_transaction(Repository &repo, pr_tableid *tableids, int ntables, int mode, int nretry,
                           int sleep_time, int nconflict, pr_trans_body body, void *arg)
{
    if (!body)
        return PR_FAIL;
    for (int run = 0;; run++) {
        pr_transid tid;
        // A run after a conflict reads afresh: what the first run was told may have been stale.
        int how = run == 0 && nconflict > 0 && mode == PR_MODE_RW ? mode | PR_MODE_REMEMBERED_READS : mode;
        pr_error_t rc = repo.start_trans(tableids, ntables, how, &tid, nretry, sleep_time);
        if (rc != PR_SUCCESS)
            return rc;
        if (body(tid, tableids, arg) != PR_TRANS_COMMIT)
            return repo.abort(tid);
        rc = repo.commit(tid);
        if (rc != PR_CONFLICT || run >= nconflict)
            return rc;
    }
}

}  // namespace vlk
