// What every repository engine keeps in the process: how often each table is open, and the open
// transactions by id, each with the tables it may touch. Thread-safe.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <unistd.h>

#include "vlk_pr.h"

namespace vlk {

// A stored value copied into the caller's buffer of *len bytes: never more than the buffer, and
// *len becomes the length copied.
inline void copy_stored_value(const void *stored, size_t stored_len, void *value, vlk_u32 *len)
{
    vlk_u32 n = stored_len < *len ? (vlk_u32)stored_len : *len;
    if (n)
        memcpy(value, stored, n);
    *len = n;
}

// Trans has a member `std::vector<vlk_u32> tables`.
template <class Trans>
class TransBook {
public:
    void open_table(pr_tableid *id, vlk_u32 table)
    {
        memset(id, 0, sizeof(*id));
        id->id = table;
        id->pr_pid = getpid();
        std::lock_guard<std::mutex> g(m_);
        table_refs_[table]++;
    }
    pr_error_t release_table(pr_tableid id)
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = table_refs_.find(id.id);
        if (it == table_refs_.end())
            return PR_INVAL_TABLEID;
        if (--it->second == 0)
            table_refs_.erase(it);
        return PR_SUCCESS;
    }
    // Fills t.tables from the ids; PR_INVAL_TABLEID when one is not open.
    pr_error_t take_tables(const pr_tableid *ids, int n, Trans &t)
    {
        std::lock_guard<std::mutex> g(m_);
        for (int i = 0; i < n; i++) {
            if (!table_refs_.count(ids[i].id))
                return PR_INVAL_TABLEID;
            t.tables.push_back(ids[i].id);
        }
        return PR_SUCCESS;
    }
    void add(std::shared_ptr<Trans> t, pr_transid *tid)
    {
        std::lock_guard<std::mutex> g(m_);
        vlk_u32 id = next_tid_++;
        trans_[id] = std::move(t);
        memset(tid, 0, sizeof(*tid));
        tid->tid = id;
        tid->pr_pid = getpid();
    }
    // The open transaction, if it may touch the table; else null and *err says why.
    std::shared_ptr<Trans> find(pr_transid tid, pr_tableid id, pr_error_t *err)
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = trans_.find(tid.tid);
        if (it == trans_.end()) {
            *err = PR_INVAL_TRANSID;
            return nullptr;
        }
        bool in = false;
        for (vlk_u32 t : it->second->tables)
            in = in || t == id.id;
        if (!in) {
            *err = PR_INVAL_TABLEID;
            return nullptr;
        }
        *err = PR_SUCCESS;
        return it->second;
    }
    // As find, for a write: a read-only transaction gives PR_READONLY_TRANS.
    std::shared_ptr<Trans> find_writable(pr_transid tid, pr_tableid id, pr_error_t *err)
    {
        std::shared_ptr<Trans> t = find(tid, id, err);
        if (t && t->mode != PR_MODE_RW) {
            *err = PR_READONLY_TRANS;
            return nullptr;
        }
        return t;
    }
    // Takes an open transaction out of the book; null when there is none.
    std::shared_ptr<Trans> end(pr_transid tid)
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = trans_.find(tid.tid);
        if (it == trans_.end())
            return nullptr;
        std::shared_ptr<Trans> t = it->second;
        trans_.erase(it);
        return t;
    }
    // Every open transaction, taken out of the book.
    std::map<vlk_u32, std::shared_ptr<Trans>> end_all()
    {
        std::lock_guard<std::mutex> g(m_);
        return std::exchange(trans_, {});
    }

private:
    std::mutex m_;
    std::map<vlk_u32, std::shared_ptr<Trans>> trans_;
    std::map<vlk_u32, int> table_refs_;
    vlk_u32 next_tid_ = 1;
};

}  // namespace vlk
