// A transaction whose body the layer may run again: when the commit answers PR_CONFLICT (what the
// body read has changed meanwhile, and the replay could not carry it), the whole body runs again
// in a new transaction, reading afresh, a bounded number of times.
#pragma once

#include "../repository.h"

namespace vlk {

pr_error_t run_transaction(Repository &repo, pr_tableid *tableids, int ntables, int mode, int nretry,
                           int sleep_time, int nconflict, pr_trans_body body, void *arg);

}  // namespace vlk
