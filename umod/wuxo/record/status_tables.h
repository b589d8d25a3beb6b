// What the daemon tells operators through the repository, in tables of their own beside the
// collection records (whose table and record stay as they are): each node's cycle in table
// "wuxo_node", and each node's last failed pull or stamp of each drive in table "wuxo_failure".
// wuxoctl reads both; the daemon reads its own failures back at start.
#pragma once

#include <cstddef>
#include <ctime>

#include "vlk_types.h"

extern const char NODE_TABLE_NAME[];     // "wuxo_node"
extern const char FAILURE_TABLE_NAME[];  // "wuxo_failure"

// One node's daemon, keyed by the node number in decimal.
struct node_rec_t {
    double n_cycle;       // the cycle it runs, in seconds
    time_t n_started;     // when it started collecting: a drive never pulled is due a cycle later
    char n_version[16];   // its version text
};
static_assert(sizeof(node_rec_t) == 32, "node_rec_t is 32 bytes");

enum { FAIL_OP_PULL = 0, FAIL_OP_STAMP = 1, FAIL_OP_COUNT = 2 };
enum { FAIL_TEXT_SIZE = 512 };

// Why a pull or stamp failed, by the step that failed: a small fixed set, so that it can label
// metrics. The names are those of failure_reason_name.
enum failure_reason_t {
    FAIL_NO_PATH = 0,     // no path to the drive
    FAIL_SNAPSHOT = 1,    // the error-history snapshot was refused
    FAIL_READ = 2,        // a piece of the history could not be read
    FAIL_CLEAR = 3,       // the snapshot could not be released
    FAIL_DUMP_FILE = 4,   // the dump file could not be made, written or closed
    FAIL_LOG_SELECT = 5,  // the Application Client page was refused
    FAIL_OTHER = 6,
    FAIL_REASON_COUNT = 7,
};
const char *failure_reason_name(vlk_u32 reason);
const char *failure_op_name(vlk_u32 op);

// One node's last failed attempt of one kind on one drive, keyed "<WWN>:<node>:<op name>".
struct fail_rec_t {
    time_t f_time;    // when it failed; 0 once an attempt after it succeeded
    vlk_u32 f_op;     // FAIL_OP_PULL or FAIL_OP_STAMP
    vlk_u32 f_reason; // failure_reason_t
    char f_text[FAIL_TEXT_SIZE];  // what failed, as the log line says it
};
static_assert(sizeof(fail_rec_t) == 528, "fail_rec_t is 528 bytes");

enum { FAILURE_KEY_SIZE = 40 };
void failure_key(vlk_u64 wwn, int node, int op, char *key, size_t size);
// The drive, node and kind a failure key names; false for any other key.
bool parse_failure_key(const char *key, int keylen, vlk_u64 *wwn, int *node, int *op);

// Each replaces its entry whole in one read-write transaction: 0, or -1 on any failure (nothing
// is logged: the failure that these entries tell of has been logged already).
int set_node_entry(int node, const node_rec_t *rec);
int set_failure_entry(vlk_u64 wwn, int node, int op, const fail_rec_t *rec);

// Every entry of a table in key order, in one read-only transaction and one bulk read, each handed
// to `fn` with its stored bytes. A table that does not exist yet has no entries. 0, or the
// repository's code of the step that failed.
typedef void (*table_entry_fn)(const char *key, int keylen, const void *value, vlk_u32 len, void *arg);
int scan_table(const char *table, table_entry_fn fn, void *arg);
