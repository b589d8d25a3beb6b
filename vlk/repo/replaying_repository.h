// Replays a read-write transaction whose commit met a conflict (an optimistic engine's answer when
// another node changed a key the transaction read).
//
// The layer keeps, per read-write transaction, the operations its caller made and the answers it
// was given. On PR_CONFLICT it starts a new transaction and makes the same operations again: every
// read is made afresh, and as long as each gives the answer the caller saw, the caller's writes are
// the ones it would make now, so they are made again and the commit is tried again, up to
// CONFLICT_REPLAYS times. When a fresh read answers differently, the caller decided on stale data:
// the new transaction is rolled back and the caller gets PR_CONFLICT, to run its body again.
// The daemon's record operations read before they write and write only what their reads imply,
// so a replay that passes this check is the transaction the daemon would make now.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../repository.h"

namespace vlk {

class ReplayingRepository : public Repository {
public:
    static const int CONFLICT_REPLAYS = 3;

    explicit ReplayingRepository(std::unique_ptr<Repository> engine) : engine_(std::move(engine)) {}
    int state() override { return engine_->state(); }
    pr_error_t lookup_table(const char *name, int flags, pr_tableid *id) override
    {
        return engine_->lookup_table(name, flags, id);
    }
    pr_error_t release_table(pr_tableid id) override { return engine_->release_table(id); }
    pr_error_t start_trans(pr_tableid *ids, int n, int mode, pr_transid *tid, int nretry, int sleep_time) override;
    pr_error_t key_exists(const void *key, int keylen, int *exists, pr_transid tid, pr_tableid id) override;
    pr_error_t read_value(const void *key, int keylen, void *value, vlk_u32 *len, pr_transid tid,
                          pr_tableid id) override;
    pr_error_t set_entry(const void *key, int keylen, const void *value, vlk_u32 len, pr_transid tid,
                         pr_tableid id) override;
    pr_error_t next_key(const void *prev, int prevlen, void *key, int *keylen, pr_transid tid,
                        pr_tableid id) override;
    pr_error_t read_entries(pr_transid tid, pr_tableid id, std::vector<RepoEntry> *out) override;
    pr_error_t commit(pr_transid tid) override;
    pr_error_t abort(pr_transid tid) override;

    // One operation of a transaction with the answer its caller was given.
    struct Step {
        enum Kind { Exists, Read, Set, Next, Entries } kind;
        pr_tableid table;
        std::string key;     // Next: the key after which the next was asked ("" and no_prev: the first)
        bool no_prev = false;
        std::string value;   // Read, Next, Entries: the answer; Set: what was written
        vlk_u32 asked = 0;   // Read, Next: the caller's buffer size
        int exists = 0;
        pr_error_t rc = PR_SUCCESS;
    };

private:
    struct Journal {
        std::vector<pr_tableid> tables;
        int mode = 0, nretry = 0, sleep_time = 0;
        std::vector<Step> steps;
    };
    void record(pr_transid tid, Step step);
    // Runs the journal in a new transaction and commits it; `stale` when an answer changed.
    pr_error_t replay(const Journal &j, bool *stale);
    // Makes one step again in transaction `tid`; false when its answer differs from the recorded one.
    bool redo(const Step &s, pr_transid tid);

    std::unique_ptr<Repository> engine_;
    std::mutex m_;
    std::map<vlk_u32, Journal> journals_;
};

}  // namespace vlk
