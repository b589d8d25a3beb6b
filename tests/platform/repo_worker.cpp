// A process of its own on the repository that the environment names, for the tests that need
// several (a fork of a test process that has started gRPC cannot use it).
//   repo_worker add KEY COUNT    adds 1 to KEY's counter COUNT times, each a retrying transaction
//   repo_worker die KEY          writes KEY in a transaction and exits without committing
// Exit status 0 when every step succeeded.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vlk_pr.h"

namespace {
const int CONFLICT_RUNS = 1000;  // another process may win many times in a row

struct Add {
    std::string key;
    pr_error_t failed = PR_SUCCESS;  // the operation that made the body roll back
};

int add_one_body(pr_transid tid, pr_tableid *tables, void *arg)
{
    auto *add = static_cast<Add *>(arg);
    const std::string &key = add->key;
    int v = 0, exists = 0;
    vlk_u32 len = sizeof(v);
    pr_error_t rc = pr_key_exists(key.data(), (int)key.size(), &exists, tid, tables[0]);
    if (rc == PR_SUCCESS && exists)
        rc = pr_read_value(key.data(), (int)key.size(), &v, &len, tid, tables[0]);
    v++;
    if (rc == PR_SUCCESS)
        rc = pr_set_entry(key.data(), (int)key.size(), &v, sizeof(v), tid, tables[0]);
    add->failed = rc;
    return rc == PR_SUCCESS ? PR_TRANS_COMMIT : PR_TRANS_ROLLBACK;
}
}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    pr_tableid table;
    if (pr_lookup_table("t", PRFLG_CREATE | PRFLG_REPLICATE, &table) != PR_SUCCESS)
        return 4;
    std::string what = argv[1];
    if (what == "add" && argc == 4) {
        Add add{argv[2]};
        for (int i = 0, n = atoi(argv[3]); i < n; i++) {
            pr_error_t rc = pr_run_trans(&table, 1, PR_MODE_RW, 8, 60, CONFLICT_RUNS, add_one_body, &add);
            if (rc == PR_SUCCESS)
                rc = add.failed;
            if (rc != PR_SUCCESS) {
                fprintf(stderr, "repo_worker: add %d of %s: %d\n", i, argv[2], rc);
                return 3;
            }
        }
        return 0;
    }
    if (what == "die") {
        pr_transid tid;
        if (pr_start_trans_retry(&table, 1, PR_MODE_RW, &tid, 8, 60) != PR_SUCCESS)
            return 3;
        int w = 9;
        pr_set_entry(argv[2], (int)strlen(argv[2]), &w, sizeof(w), tid, table);
        _exit(0);
    }
    return 2;
}
