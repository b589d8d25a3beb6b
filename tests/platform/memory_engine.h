// An optimistic repository engine in memory, for tests: every key has a version, a read-write
// transaction remembers the versions it read, and its commit answers PR_CONFLICT when one of
// them has moved (another node wrote the key) or when the test asks for conflicts.
#pragma once

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "repository.h"

namespace wuxo_test {

// Versions are counted per key. A key that does not exist reads as version 0, and its first write
// makes it 1.
class MemoryEngine : public vlk::Repository {
public:
    struct Entry {
        std::string value;
        unsigned version = 0;
    };
    // Every table shares this one map, because lookup_table gives id 1 to any name.
    std::map<std::string, Entry> entries;  // one table is enough here
    int forced_conflicts = 0;              // commits still to answer PR_CONFLICT whatever was read
    int commits = 0;                       // commit calls seen

    // Another node's write, committed at once.
    void write_elsewhere(const std::string &key, const std::string &value)
    {
        // operator[] creates a missing key at version 0, so every write, including the first,
        // moves the version on by one.
        Entry &e = entries[key];
        e.value = value;
        e.version++;
    }

    int state() override { return PR_STATE_ON_ADMIN_VOL; }
    pr_error_t lookup_table(const char *, int, pr_tableid *id) override
    {
        memset(id, 0, sizeof(*id));
        id->id = 1;
        return PR_SUCCESS;
    }
    pr_error_t release_table(pr_tableid) override { return PR_SUCCESS; }
    pr_error_t start_trans(pr_tableid *, int, int mode, pr_transid *tid, int, int) override
    {
        memset(tid, 0, sizeof(*tid));
        // Transaction ids start at 1 and are never reused within one engine.
        tid->tid = ++last_tid_;
        trans_[tid->tid] = Trans{mode, {}, {}};
        return PR_SUCCESS;
    }
    pr_error_t key_exists(const void *key, int keylen, int *exists, pr_transid tid, pr_tableid) override
    {
        // The read is recorded even when the key is absent, at version 0. A key that another node
        // creates afterwards therefore makes the commit conflict.
        std::string k = read_key(key, keylen, tid);
        *exists = entries.count(k) ? 1 : 0;
        return PR_SUCCESS;
    }
    pr_error_t read_value(const void *key, int keylen, void *value, vlk_u32 *len, pr_transid tid, pr_tableid) override
    {
        std::string k = read_key(key, keylen, tid);
        auto it = entries.find(k);
        if (it == entries.end())
            return PR_INVAL_KEY;
        // At most *len bytes are copied, so a longer value is cut short, and *len reports how many
        // bytes were copied.
        vlk_u32 n = std::min<vlk_u32>(*len, (vlk_u32)it->second.value.size());
        memcpy(value, it->second.value.data(), n);
        *len = n;
        return PR_SUCCESS;
    }
    pr_error_t set_entry(const void *key, int keylen, const void *value, vlk_u32 len, pr_transid tid,
                         pr_tableid) override
    {
        // Writes wait in the transaction and stay invisible to reads until commit. A second write
        // to the same key replaces the first.
        trans_[tid.tid].writes[std::string(static_cast<const char *>(key), (size_t)keylen)] =
            std::string(static_cast<const char *>(value), len);
        return PR_SUCCESS;
    }
    pr_error_t next_key(const void *, int, void *, int *, pr_transid, pr_tableid) override { return PR_NO_MORE_KEYS; }
    pr_error_t read_entries(pr_transid tid, pr_tableid, std::vector<vlk::RepoEntry> *out) override
    {
        out->clear();
        for (const auto &[k, e] : entries)
            out->push_back(vlk::RepoEntry{read_key(k.data(), (int)k.size(), tid), e.value});
        return PR_SUCCESS;
    }
    pr_error_t commit(pr_transid tid) override
    {
        commits++;
        // The transaction is removed before anything is decided, so it is gone whatever the commit
        // answers.
        Trans t = trans_[tid.tid];
        trans_.erase(tid.tid);
        // A forced conflict takes priority and throws away the buffered writes.
        if (forced_conflicts > 0) {
            forced_conflicts--;
            return PR_CONFLICT;
        }
        // All read versions are checked before any write is applied, so a conflicting commit
        // changes nothing.
        for (const auto &[k, version] : t.read_versions)
            if (version_of(k) != version)
                return PR_CONFLICT;
        for (const auto &[k, v] : t.writes)
            write_elsewhere(k, v);
        return PR_SUCCESS;
    }
    pr_error_t abort(pr_transid tid) override
    {
        trans_.erase(tid.tid);
        return PR_SUCCESS;
    }

private:
    struct Trans {
        int mode;
        std::map<std::string, unsigned> read_versions;
        std::map<std::string, std::string> writes;
    };
    unsigned version_of(const std::string &k) const
    {
        auto it = entries.find(k);
        return it == entries.end() ? 0 : it->second.version;
    }
    std::string read_key(const void *key, int keylen, pr_transid tid)
    {
        std::string k(static_cast<const char *>(key), (size_t)keylen);
        // emplace keeps the first version seen. Reading the key again after another node's write
        // cannot hide the change from commit.
        trans_[tid.tid].read_versions.emplace(k, version_of(k));
        return k;
    }
    unsigned last_tid_ = 0;
    std::map<unsigned, Trans> trans_;
};

}  // namespace wuxo_test
