// The repository on etcd, shared by every node of the cluster.
//
// An entry is the key <prefix>e/<table>\0<key>; a table exists when <prefix>tables/<table> does.
// A transaction reads at one revision (that of its first read), keeps its writes and commits
// them as one etcd transaction that compares the modification revision of every key it read,
// every key range it scanned and every key it wrote, so another node's change in between makes
// the commit answer PR_CONFLICT with nothing applied.
//
// The commit also moves this process's marker key, compared in the same transaction: when a
// commit gets no answer (a member died under it), a second transaction either moves the marker
// first, so the lost commit can never apply, or finds that the commit moved it. Either way the
// outcome is known before the layer retries, so a change is never applied twice nor lost.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../repo/trans_book.h"
#include "../repository.h"
#include "etcd_client.h"

namespace vlk {

class EtcdRepository : public Repository {
public:
    EtcdRepository(std::shared_ptr<EtcdClient> client, std::string prefix);
    // Removes this process's marker: no commit of it can be in flight any more. (A process that
    // dies leaves its marker behind.)
    ~EtcdRepository() override;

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
    pr_error_t commit(pr_transid tid) override;
    pr_error_t abort(pr_transid tid) override;

private:
    struct Read {
        bool exists = false;
        std::string value;
        int64_t mod_revision = 0;  // 0: absent
    };
    struct Trans {
        int mode = 0;
        std::vector<vlk_u32> tables;
        int64_t revision = 0;  // the snapshot, set by the first read
        std::map<std::string, Read> reads;
        std::map<std::string, std::string> writes;
        std::vector<std::pair<std::string, std::string>> scans;  // [from, to) ranges read by next_key
    };
    std::string entry_key(vlk_u32 table, const void *key, int keylen);
    std::string table_base(vlk_u32 table);
    pr_error_t fetch(Trans &t, const std::string &key, const Read **out);
    // The entry of `key` as the transaction `tid` reads it.
    pr_error_t read_entry(const void *key, int keylen, pr_transid tid, pr_tableid id, const Read **out);
    pr_error_t commit_writes(Trans &t);
    // Learns the marker's revision when not known; false when etcd does not answer.
    bool know_marker();
    // After a commit without an answer: PR_SUCCESS if it applied, PR_CONFLICT if it never will.
    pr_error_t resolve_unknown_commit();

    std::shared_ptr<EtcdClient> client_;
    std::string prefix_;
    TransBook<Trans> book_;
    std::mutex m_;  // the table names
    std::map<std::string, vlk_u32> table_ids_;
    std::map<vlk_u32, std::string> table_names_;

    std::mutex commit_m_;  // commits of this process, one at a time: the marker orders them
    std::string marker_key_;
    int64_t marker_revision_ = -1;  // -1: unknown
    uint64_t commit_seq_ = 0;
};

}  // namespace vlk
