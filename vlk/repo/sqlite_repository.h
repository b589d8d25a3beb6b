// The persistent repository on an SQLite database file shared by every node's process.
// Each transaction has a connection of its own, so the daemon's two threads and the other nodes'
// processes are isolated by SQLite's own locking (WAL journal, busy timeout).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../repository.h"
#include "trans_book.h"

struct sqlite3;

namespace vlk {

class SqliteRepository : public Repository {
public:
    explicit SqliteRepository(std::string path);
    ~SqliteRepository() override;

    int state() override;
    pr_error_t lookup_table(const char *name, int flags, pr_tableid *id) override;
    pr_error_t release_table(pr_tableid id) override;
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

private:
    struct Trans {
        sqlite3 *db = nullptr;
        int mode = 0;
        std::vector<vlk_u32> tables;
    };
    sqlite3 *open_connection();
    void return_connection(sqlite3 *db);

    std::string path_;
    std::mutex m_;  // the idle connections
    std::vector<sqlite3 *> idle_;
    TransBook<Trans> book_;
};

}  // namespace vlk
