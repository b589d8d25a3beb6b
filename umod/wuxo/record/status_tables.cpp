// The node and failure tables: one transaction per operation, the table looked up and released each time.
#include "status_tables.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/settings.h"
#include "vlk_pr.h"

// Both names are declared extern in the header so that other code names the tables exactly as
// these writers do.
const char NODE_TABLE_NAME[] = "wuxo_node";
const char FAILURE_TABLE_NAME[] = "wuxo_failure";

// The first write to a table creates it; scan_table looks up with no flags and so never creates
// one.
static const int TABLE_FLAGS = PRFLG_CREATE | PRFLG_REPLICATE;
static const char *const REASON_NAMES[FAIL_REASON_COUNT] = {"no_path", "snapshot", "read", "clear",
                                                             "dump_file", "log_select", "other"};
static const char *const OP_NAMES[FAIL_OP_COUNT] = {"pull", "stamp"};

const char *failure_reason_name(vlk_u32 reason)
{
    // A reason past the enum, such as 9, is named "other".
    return reason < FAIL_REASON_COUNT ? REASON_NAMES[reason] : REASON_NAMES[FAIL_OTHER];
}

// An unknown op gives "?", which parse_failure_key never accepts.
const char *failure_op_name(vlk_u32 op) { return op < FAIL_OP_COUNT ? OP_NAMES[op] : "?"; }

void failure_key(vlk_u64 wwn, int node, int op, char *key, size_t size)
{
    // WWN 5000C500A1B2C3D4, node 3 and FAIL_OP_STAMP give "5000C500A1B2C3D4:3:stamp".
    snprintf(key, size, "%016" PRIX64 ":%d:%s", (uint64_t)wwn, node, failure_op_name((vlk_u32)op));
}

bool parse_failure_key(const char *key, int keylen, vlk_u64 *wwn, int *node, int *op)
{
    char text[FAILURE_KEY_SIZE];
    // The key may lack a terminator, so it is copied with room for one; a length of 0, or of 40
    // and over, is rejected.
    if (keylen <= 0 || keylen >= (int)sizeof(text))
        return false;
    memcpy(text, key, (size_t)keylen);
    text[keylen] = '\0';
    char *end = nullptr;
    // The WWN must fill exactly the first 16 characters, with the colon at index 16.
    if (keylen < 17 || text[16] != ':')
        return false;
    *wwn = strtoull(text, &end, 16);
    if (end != text + 16)
        return false;
    long n = strtol(text + 17, &end, 10);
    // The node is decimal from 0 to 255 and must end at a colon; an empty field fails.
    if (end == text + 17 || *end != ':' || n < 0 || n > 255)
        return false;
    *node = (int)n;
    for (int i = 0; i < FAIL_OP_COUNT; i++) {
        // The rest must equal an op name whole, with nothing after it.
        if (strcmp(end + 1, OP_NAMES[i]) == 0) {
            *op = i;
            return true;
        }
    }
    return false;
}

// Replaces one entry in one read-write transaction.
static int set_entry(const char *table, const char *key, const void *value, vlk_u32 len)
{
    // A failed lookup returns with nothing to release, a failed start skips the write, and a
    // failed write aborts. In every other case the table is released, and a failed release gives
    // -1 even after a good commit.
    pr_tableid tableid;
    pr_transid transid;
    if (pr_lookup_table(table, TABLE_FLAGS, &tableid) != PR_SUCCESS)
        return -1;
    int status = pr_start_trans_retry(&tableid, 1, PR_MODE_RW, &transid, PR_NUM_RETRY, PR_SLEEP_TIME);
    if (status == PR_SUCCESS) {
        status = pr_set_entry(key, (int)strlen(key), value, len, transid, tableid);
        if (status == PR_SUCCESS)
            status = pr_commit_trans(transid);
        else
            pr_abort_trans(transid);
    }
    if (pr_release_table(tableid) != PR_SUCCESS)
        return -1;
    return status == PR_SUCCESS ? 0 : -1;
}

int set_node_entry(int node, const node_rec_t *rec)
{
    char key[16];
    snprintf(key, sizeof(key), "%d", node);
    return set_entry(NODE_TABLE_NAME, key, rec, sizeof(*rec));
}

int set_failure_entry(vlk_u64 wwn, int node, int op, const fail_rec_t *rec)
{
    char key[FAILURE_KEY_SIZE];
    failure_key(wwn, node, op, key, sizeof(key));
    return set_entry(FAILURE_TABLE_NAME, key, rec, sizeof(*rec));
}

int scan_table(const char *table, table_entry_fn fn, void *arg)
{
    pr_tableid tableid;
    pr_transid transid;
    int status = pr_lookup_table(table, 0, &tableid);
    // A table never written is reported as empty: 0, and fn is never called.
    if (status == PR_INVAL_NAME)
        return 0;  // never created: nothing written to it yet
    if (status != PR_SUCCESS)
        return status;
    status = pr_start_trans_retry(&tableid, 1, PR_MODE_RO, &transid, PR_NUM_RETRY, PR_SLEEP_TIME);
    if (status == PR_SUCCESS) {
        status = pr_read_entries(fn, arg, transid, tableid);
        // The transaction only read, so it is aborted instead of committed.
        pr_abort_trans(transid);
    }
    int r = pr_release_table(tableid);
    // A failed start or read gives its own code; otherwise the result is the release's code.
    return status != PR_SUCCESS ? status : r;
}
