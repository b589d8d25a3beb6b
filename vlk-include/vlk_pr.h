// Persistent repository: named tables of key/value entries, changed in transactions.
#pragma once

#include "vlk_types.h"

VLK_BEGIN_DECLS

typedef struct pr_id {
    vlk_u32 nid;
    vlk_u32 incn;
    int pr_pid;
    int pr_transition_incn;
    vlk_u32 id;
    vlk_u32 tid;
} pr_id;
VLK_STATIC_ASSERT(sizeof(pr_id) == 24, "pr_id is 24 bytes");
typedef pr_id pr_tableid;
typedef pr_id pr_transid;

enum { PRFLG_CREATE = 1, PRFLG_REPLICATE = 2 };
enum { PR_MODE_RO = 1, PR_MODE_RW = 2 };
enum { PR_STATE_ON_ADMIN_VOL = 3 };

typedef enum {
    PR_SUCCESS = 0, PR_FAIL = 1, PR_TABLE_EXISTS = 2, PR_TABLE_BUSY = 3, PR_READONLY_TRANS = 4,
    PR_NOMEM = 5, PR_INVAL_NAME = 6, PR_INVAL_TABLEID = 7, PR_INVAL_TRANSID = 8, PR_INVAL_KEY = 9,
    PR_BLOCKED = 10, PR_EIO = 11, PR_NO_MORE_KEYS = 12, PR_INVAL_VERSION = 13, PR_STALE_TABLEID = 14,
    PR_STALE_TRANSID = 15, PR_CRC_MISMATCH = 16, PR_NO_SVR = 17, PR_CANTREPLICATE = 18,
    PR_STATECHANGE = 19, PR_AT_MAX_VALUES = 20,
    PR_CONFLICT = 21,  // an optimistic engine: another node changed a key the transaction read
    PR_LAST_ERR = 22,
} pr_error_t;

int pr_init(void);
int pr_get_state(void);
pr_error_t pr_lookup_table(const char *name, int flags, pr_tableid *tableid);
pr_error_t pr_start_trans_retry(pr_tableid *tableids, int ntables, int mode, pr_transid *transid,
                                int nretry, int sleep_time);
pr_error_t pr_key_exists(const void *key, int keylen, int *exists, pr_transid transid, pr_tableid tableid);
// Reads at most *len bytes into value; *len becomes the stored length copied.
pr_error_t pr_read_value(const void *key, int keylen, void *value, vlk_u32 *len, pr_transid transid,
                         pr_tableid tableid);
pr_error_t pr_set_entry(const void *key, int keylen, const void *value, vlk_u32 len, pr_transid transid,
                        pr_tableid tableid);
// The first key after `prev` (the first of all when prev is null) in byte order, PR_NO_MORE_KEYS
// after the last; *keylen is the key buffer's size on the way in, the key's length on the way out.
pr_error_t pr_next_key(const void *prev, int prevlen, void *key, int *keylen, pr_transid transid,
                       pr_tableid tableid);
// Every entry of the table in key order, as the transaction reads it, each handed to `fn` with its
// stored bytes; read in one request where the engine can (paged when the table is too large for one).
typedef void (*pr_entry_fn)(const char *key, int keylen, const void *value, vlk_u32 len, void *arg);
pr_error_t pr_read_entries(pr_entry_fn fn, void *arg, pr_transid transid, pr_tableid tableid);
// Commits; a read-write transaction that meets a conflict is replayed by the layer a few times
// and answers PR_CONFLICT only when what it read has changed meanwhile.
pr_error_t pr_commit_trans(pr_transid transid);
// Rolls back a transaction that was started and not committed.
pr_error_t pr_abort_trans(pr_transid transid);
pr_error_t pr_release_table(pr_tableid tableid);

// A transaction body for pr_run_trans: its operations on `transid`, then PR_TRANS_COMMIT or
// PR_TRANS_ROLLBACK. It may run more than once, each time in a new transaction that reads afresh.
enum { PR_TRANS_COMMIT = 0, PR_TRANS_ROLLBACK = 1 };
typedef int (*pr_trans_body)(pr_transid transid, pr_tableid *tableids, void *arg);
// Starts a transaction (as pr_start_trans_retry), runs `body` and commits. When the commit answers
// PR_CONFLICT the whole body runs again, at most `nconflict` more times. The result is the start's
// or the commit's; PR_SUCCESS after a rollback the body asked for.
pr_error_t pr_run_trans(pr_tableid *tableids, int ntables, int mode, int nretry, int sleep_time, int nconflict,
                        pr_trans_body body, void *arg);

VLK_END_DECLS
