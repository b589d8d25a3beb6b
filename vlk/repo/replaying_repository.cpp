/*
 * Wraps another Repository and journals each read-write transaction. start_trans opens a journal
 * keyed by the transaction id, every read and write appends a Step holding the answer the engine
 * gave, and commit takes the journal out before committing. On PR_CONFLICT the journal is replayed
 * in a new engine transaction, where each recorded step must answer as it did before. A differing
 * answer aborts the replay and returns PR_CONFLICT. Read-only transactions get no journal and pass
 * straight through to the engine.
 */
#include "replaying_repository.h"

#include <cstring>

namespace vlk {

pr_error_t ReplayingRepository::start_trans(pr_tableid *ids, int n, int mode, pr_transid *tid, int nretry,
                                            int sleep_time)
{
    pr_error_t rc = engine_->start_trans(ids, n, mode, tid, nretry, sleep_time);
    // The remembered-reads flag is masked off, so a read-write transaction is journaled whether or
    // not it was started with that flag.
    if (rc == PR_SUCCESS && (mode & ~PR_MODE_REMEMBERED_READS) == PR_MODE_RW) {
        Journal j;
        j.tables.assign(ids, ids + n);
        j.mode = PR_MODE_RW;  // a replay reads afresh: it is made because a read was stale
        j.nretry = nretry;
        j.sleep_time = sleep_time;
        std::lock_guard<std::mutex> g(m_);
        // Journals are keyed by tid->tid; a journal left under the same number is replaced.
        journals_[tid->tid] = std::move(j);
    }
    return rc;
}

// Operations on a transaction with no journal, whether read-only or unknown, are not recorded.
void ReplayingRepository::record(pr_transid tid, Step step)
{
    std::lock_guard<std::mutex> g(m_);
    auto it = journals_.find(tid.tid);
    if (it != journals_.end())
        it->second.steps.push_back(std::move(step));
}

static std::string bytes(const void *p, size_t n)
{
    return n ? std::string(static_cast<const char *>(p), n) : std::string();
}

pr_error_t ReplayingRepository::key_exists(const void *key, int keylen, int *exists, pr_transid tid, pr_tableid id)
{
    pr_error_t rc = engine_->key_exists(key, keylen, exists, tid, id);
    // Only calls with a key and an answer pointer are recorded. *exists is kept even on failure,
    // but redo compares it only when the call succeeded.
    if (key && keylen > 0 && exists)
        record(tid, Step{Step::Exists, id, bytes(key, (size_t)keylen), false, "", 0, *exists, rc});
    return rc;
}

pr_error_t ReplayingRepository::read_value(const void *key, int keylen, void *value, vlk_u32 *len, pr_transid tid,
                                           pr_tableid id)
{
    // The caller's buffer size is saved before the engine call can change *len, so a replay asks
    // with the same size.
    vlk_u32 asked = len ? *len : 0;
    pr_error_t rc = engine_->read_value(key, keylen, value, len, tid, id);
    // The value is kept only on success; for a failed read, the return code alone decides whether
    // a replay matches.
    if (key && keylen > 0 && value && len)
        record(tid, Step{Step::Read, id, bytes(key, (size_t)keylen), false,
                         rc == PR_SUCCESS ? bytes(value, *len) : "", asked, 0, rc});
    return rc;
}

pr_error_t ReplayingRepository::set_entry(const void *key, int keylen, const void *value, vlk_u32 len,
                                          pr_transid tid, pr_tableid id)
{
    pr_error_t rc = engine_->set_entry(key, keylen, value, len, tid, id);
    // A null value is accepted only with zero length and is recorded as an empty string.
    if (key && keylen > 0 && (value || !len))
        record(tid, Step{Step::Set, id, bytes(key, (size_t)keylen), false, bytes(value, len), 0, 0, rc});
    return rc;
}

pr_error_t ReplayingRepository::next_key(const void *prev, int prevlen, void *key, int *keylen, pr_transid tid,
                                         pr_tableid id)
{
    int asked = keylen ? *keylen : 0;
    pr_error_t rc = engine_->next_key(prev, prevlen, key, keylen, tid, id);
    // no_prev marks a first-key call with a null prev, whose recorded key is empty, so redo can
    // pass null again.
    if (key && keylen && asked > 0 && (!prev || prevlen > 0))
        record(tid, Step{Step::Next, id, prev ? bytes(prev, (size_t)prevlen) : "", !prev,
                         rc == PR_SUCCESS ? bytes(key, (size_t)*keylen) : "", (vlk_u32)asked, 0, rc});
    return rc;
}

// A bulk read's answer as one string, each key and value preceded by its length, so that two
// answers are equal exactly when their entries are.
static std::string flattened(const std::vector<RepoEntry> &entries)
{
    // Example: {("a","bc")} flattens to "1:a2:bc" while {("ab","c")} flattens to "2:ab1:c", so
    // moving bytes between key and value changes the result.
    std::string out;
    for (const RepoEntry &e : entries)
        for (const std::string *part : {&e.key, &e.value})
            out += std::to_string(part->size()) + ":" + *part;
    return out;
}

pr_error_t ReplayingRepository::read_entries(pr_transid tid, pr_tableid id, std::vector<RepoEntry> *out)
{
    pr_error_t rc = engine_->read_entries(tid, id, out);
    if (out)
        record(tid, Step{Step::Entries, id, "", false, rc == PR_SUCCESS ? flattened(*out) : "", 0, 0, rc});
    return rc;
}

bool ReplayingRepository::redo(const Step &s, pr_transid tid)
{
    // Each step runs again with its recorded table and key in the new transaction. It matches when
    // its return code is the same and, on success, its answer is too.
    int keylen = (int)s.key.size();
    switch (s.kind) {
    case Step::Exists: {
        int exists = 0;
        pr_error_t rc = engine_->key_exists(s.key.data(), keylen, &exists, tid, s.table);
        return rc == s.rc && (rc != PR_SUCCESS || exists == s.exists);
    }
    case Step::Read: {
        // The buffer has the caller's original size, so the engine is asked exactly as before;
        // only the first len bytes are compared.
        std::string buf(s.asked, '\0');
        vlk_u32 len = s.asked;
        pr_error_t rc = engine_->read_value(s.key.data(), keylen, buf.data(), &len, tid, s.table);
        return rc == s.rc && (rc != PR_SUCCESS || buf.substr(0, len) == s.value);
    }
    case Step::Set:
        // A write matches on its return code alone.
        return engine_->set_entry(s.key.data(), keylen, s.value.data(), (vlk_u32)s.value.size(), tid, s.table) == s.rc;
    case Step::Next: {
        std::string buf(s.asked, '\0');
        int len = (int)s.asked;
        // A first-key step passes a null prev, as the caller did.
        pr_error_t rc = engine_->next_key(s.no_prev ? nullptr : s.key.data(), keylen, buf.data(), &len, tid, s.table);
        return rc == s.rc && (rc != PR_SUCCESS || buf.substr(0, (size_t)len) == s.value);
    }
    case Step::Entries: {
        std::vector<RepoEntry> entries;
        pr_error_t rc = engine_->read_entries(tid, s.table, &entries);
        return rc == s.rc && (rc != PR_SUCCESS || flattened(entries) == s.value);
    }
    }
    // Reached only for a kind outside the enum, which counts as a changed answer.
    return false;
}

pr_error_t ReplayingRepository::replay(const Journal &j, bool *stale)
{
    *stale = false;
    // A copy is needed because start_trans takes a non-const pointer and j is const.
    std::vector<pr_tableid> tables = j.tables;
    pr_transid tid;
    // The replay calls the engine directly, so it opens no journal of its own.
    pr_error_t rc = engine_->start_trans(tables.data(), (int)tables.size(), j.mode, &tid, j.nretry, j.sleep_time);
    if (rc != PR_SUCCESS)
        return rc;
    for (const Step &s : j.steps) {
        if (!redo(s, tid)) {
            // The new transaction is rolled back before stale is reported, so nothing from a
            // replay on stale data is committed.
            engine_->abort(tid);
            *stale = true;
            return PR_CONFLICT;
        }
    }
    // This commit can itself return PR_CONFLICT, which commit() answers with another replay of the
    // same journal.
    return engine_->commit(tid);
}

pr_error_t ReplayingRepository::commit(pr_transid tid)
{
    // The journal is taken out under the lock before the engine commit, so the map no longer holds
    // it whatever the outcome.
    Journal j;
    bool journaled = false;
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = journals_.find(tid.tid);
        if (it != journals_.end()) {
            j = std::move(it->second);
            journals_.erase(it);
            journaled = true;
        }
    }
    pr_error_t rc = engine_->commit(tid);
    // At most CONFLICT_REPLAYS replays follow the first commit, and a stale replay ends the loop
    // with PR_CONFLICT. Example: the commit and the first replay conflict and the second replay
    // commits, giving PR_SUCCESS after three engine commits.
    for (int replays = 0; journaled && rc == PR_CONFLICT && replays < CONFLICT_REPLAYS; replays++) {
        bool stale = false;
        rc = replay(j, &stale);
        if (stale)
            break;
    }
    return rc;
}

pr_error_t ReplayingRepository::abort(pr_transid tid)
{
    {
        std::lock_guard<std::mutex> g(m_);
        // The journal is dropped before the engine abort, so it goes even when the abort fails.
        journals_.erase(tid.tid);
    }
    return engine_->abort(tid);
}

}  // namespace vlk
