// The collection records of table "wuxo", read and written through the repository operations.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "command.h"
#include "sim/kv_line.h"
#include "vlk_pr.h"

using namespace vlk::sim;

namespace vlk_sim {

namespace {
const char TABLE[] = "wuxo";
// Only get and set pass these flags, and they may create the table. The listing passes no flags.
const int TABLE_FLAGS = PRFLG_CREATE | PRFLG_REPLICATE;
const int START_RETRIES = 8;
const int START_RETRY_SLEEP = 60;
const size_t RECORD_SIZE = 24;  // the daemon's collection record: two node numbers, two times
const int MAX_KEY = 256;

// Zero prints as a plain "0". Any other value prints as seconds followed by its UTC calendar form
// in parentheses.
std::string time_text(int64_t t)
{
    if (t == 0)
        return "0";
    time_t tt = (time_t)t;
    struct tm tm;
    gmtime_r(&tt, &tm);
    char buf[64];
    strftime(buf, sizeof(buf), "%Y-%m-%d_%T_UTC", &tm);
    return std::to_string(t) + " (" + buf + ")";
}

// A value of exactly 24 bytes is shown as two 32-bit node numbers at offsets 0 and 4, then two
// 64-bit times at offsets 8 and 16. A value of any other length is shown only by its size.
void print_record(const std::string &key, const void *value, size_t len)
{
    if (len != RECORD_SIZE) {
        printf("%s value of %zu bytes\n", key.c_str(), len);
        return;
    }
    int32_t node[2];
    int64_t t[2];
    memcpy(node, value, 8);
    memcpy(t, static_cast<const char *>(value) + 8, 16);
    printf("%s node0=%d time0=%s node1=%d time1=%s\n", key.c_str(), node[0], time_text(t[0]).c_str(), node[1],
           time_text(t[1]).c_str());
}

// Walks every key of the table in a read-only transaction; each pr_next_key call continues after
// the previous key, and the first call has none. The transaction is aborted rather than committed,
// since nothing was written. Only PR_NO_MORE_KEYS counts as a normal end; any other stopping code
// is thrown after the table is released.
int cmd_repo_list()
{
    // Before the repository is on the admin volume, and when the table is not found, the listing
    // prints a note and succeeds.
    if (pr_get_state() != PR_STATE_ON_ADMIN_VOL) {
        printf("no repository yet\n");
        return 0;
    }
    pr_tableid table;
    if (pr_lookup_table(TABLE, 0, &table) != PR_SUCCESS) {
        printf("no records\n");
        return 0;
    }
    pr_transid trans;
    int rc = pr_start_trans_retry(&table, 1, PR_MODE_RO, &trans, START_RETRIES, START_RETRY_SLEEP);
    if (rc != PR_SUCCESS) {
        pr_release_table(table);
        throw std::runtime_error("pr_start_trans_retry failed: code " + std::to_string(rc));
    }
    std::string prev;
    for (;;) {
        char key[MAX_KEY];
        int keylen = sizeof(key);
        rc = pr_next_key(prev.empty() ? nullptr : prev.data(), (int)prev.size(), key, &keylen, trans, table);
        if (rc != PR_SUCCESS)
            break;
        unsigned char value[RECORD_SIZE * 2];  // room to tell a longer value from a record
        vlk_u32 len = sizeof(value);
        rc = pr_read_value(key, keylen, value, &len, trans, table);
        if (rc != PR_SUCCESS)
            break;
        prev.assign(key, (size_t)keylen);
        print_record(prev, value, len);
    }
    pr_abort_trans(trans);
    pr_release_table(table);
    if (rc != PR_NO_MORE_KEYS)
        throw std::runtime_error("repository listing failed: code " + std::to_string(rc));
    return 0;
}

// Reads or updates one record inside a read-write transaction. A missing key reads as all zeros,
// so set on a new key fills the unnamed fields with 0, while set on an existing key keeps them.
// For example, "repo set K time0=5" on a new K stores node0=0 node1=0 time0=5 time1=0.
int cmd_repo_record(const Args &args)
{
    std::string sub = args[1];
    std::string key = need(args, 2, "KEY");
    pr_tableid table;
    pr_transid trans;
    int rc = pr_lookup_table(TABLE, TABLE_FLAGS, &table);
    if (rc != PR_SUCCESS)
        throw std::runtime_error("pr_lookup_table failed: code " + std::to_string(rc));
    rc = pr_start_trans_retry(&table, 1, PR_MODE_RW, &trans, START_RETRIES, START_RETRY_SLEEP);
    if (rc != PR_SUCCESS) {
        pr_release_table(table);
        throw std::runtime_error("pr_start_trans_retry failed: code " + std::to_string(rc));
    }
    unsigned char rec[RECORD_SIZE] = {0};
    vlk_u32 len = sizeof(rec);
    int exists = 0;
    rc = pr_key_exists(key.data(), (int)key.size(), &exists, trans, table);
    // The value is read only when the key exists, so for a missing key exists stays 0 and rec
    // stays zeroed.
    if (rc == PR_SUCCESS && exists)
        rc = pr_read_value(key.data(), (int)key.size(), rec, &len, trans, table);
    if (rc == PR_SUCCESS && sub == "set") {
        int32_t node[2];
        int64_t t[2];
        memcpy(node, rec, 8);
        memcpy(t, rec + 8, 16);
        for (auto &[k, v] : kv_args(args, 3)) {
            if (k == "node0") node[0] = (int32_t)parse_i64(v, k);
            else if (k == "node1") node[1] = (int32_t)parse_i64(v, k);
            else if (k == "time0") t[0] = parse_i64(v, k);
            else if (k == "time1") t[1] = parse_i64(v, k);
            else throw Usage("repo set: node0 node1 time0 time1");
        }
        memcpy(rec, node, 8);
        memcpy(rec + 8, t, 16);
        // After a set, the record counts as existing at its full size, so the print below shows
        // what was written.
        rc = pr_set_entry(key.data(), (int)key.size(), rec, sizeof(rec), trans, table);
        exists = 1;
        len = sizeof(rec);
    }
    // Commits only when every step succeeded, and releases the table either way. The code reported
    // is the failing step's, and otherwise the commit's.
    int c = rc == PR_SUCCESS ? pr_commit_trans(trans) : pr_abort_trans(trans);
    pr_release_table(table);
    if (rc != PR_SUCCESS || c != PR_SUCCESS)
        throw std::runtime_error("repository operation failed: code " + std::to_string(rc ? rc : c));
    if (!exists)
        printf("%s has no record\n", key.c_str());
    else
        print_record(key, rec, len);
    return 0;
}

// Only get and set take further words. repo alone lists the records, and anything else is a usage
// error.
int cmd_repo(const Args &args)
{
    if (args.size() >= 2 && (args[1] == "get" || args[1] == "set"))
        return cmd_repo_record(args);
    if (args.size() > 1)
        throw Usage("repo: get or set");
    return cmd_repo_list();
}
}  // namespace

const std::vector<Command> &repository_commands()
{
    static const std::vector<Command> commands = {
        {"repo", "through the platform calls (as node $VLK_NODE):",
         "  repo                                  the collection records of table \"wuxo\"\n"
         "  repo get KEY | repo set KEY node0=N node1=N time0=T time1=T\n",
         cmd_repo},
    };
    return commands;
}

}  // namespace vlk_sim
