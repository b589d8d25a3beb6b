// The persistent repository: named tables of key/value entries, read and changed in transactions.
//
// Engines may be pessimistic (SQLite takes the write lock when a read-write transaction starts)
// or optimistic: then commit() may answer PR_CONFLICT when another node changed a key that the
// transaction read, and nothing of the transaction is applied. The layer answers a conflict by
// replaying the transaction (ReplayingRepository); engines need not retry themselves.
#pragma once

#include <string>
#include <vector>

#include "vlk_pr.h"

namespace vlk {

// A mode bit for start_trans, given by run_transaction to a read-write body's first run: should its
// commit conflict, the body runs again in a new transaction that reads afresh. Its reads may
// therefore be answered from what this process last read or wrote of a key, without asking the
// engine, as long as the commit checks them like any other read. Engines may ignore it.
constexpr int PR_MODE_REMEMBERED_READS = 0x100;

struct RepoEntry {
    std::string key;
    std::string value;
};

class Repository {
public:
    virtual ~Repository() = default;
    virtual int state() = 0;  // PR_STATE_ON_ADMIN_VOL once usable, else another value
    virtual pr_error_t lookup_table(const char *name, int flags, pr_tableid *id) = 0;
    virtual pr_error_t release_table(pr_tableid id) = 0;
    virtual pr_error_t start_trans(pr_tableid *ids, int n, int mode, pr_transid *tid, int nretry, int sleep_time) = 0;
    virtual pr_error_t key_exists(const void *key, int keylen, int *exists, pr_transid tid, pr_tableid id) = 0;
    // Copies at most *len bytes; *len becomes the length copied.
    virtual pr_error_t read_value(const void *key, int keylen, void *value, vlk_u32 *len, pr_transid tid,
                                  pr_tableid id) = 0;
    virtual pr_error_t set_entry(const void *key, int keylen, const void *value, vlk_u32 len, pr_transid tid,
                                 pr_tableid id) = 0;
    // The first key after `prev` (all keys when prev is null) in byte order; PR_NO_MORE_KEYS at the
    // end. *keylen is the buffer's size on the way in and the key's length on the way out.
    virtual pr_error_t next_key(const void *prev, int prevlen, void *key, int *keylen, pr_transid tid,
                                pr_tableid id) = 0;
    // Every entry of the table in key order as the transaction reads it (its own writes included),
    // in as few requests as the engine can: a tool's view of a whole table, where next_key and
    // read_value would cost a request per key on a remote engine. Replaces *out.
    virtual pr_error_t read_entries(pr_transid tid, pr_tableid id, std::vector<RepoEntry> *out) = 0;
    // PR_SUCCESS, PR_CONFLICT (optimistic engines; nothing applied) or another failure.
    virtual pr_error_t commit(pr_transid tid) = 0;
    virtual pr_error_t abort(pr_transid tid) = 0;
};

}  // namespace vlk
