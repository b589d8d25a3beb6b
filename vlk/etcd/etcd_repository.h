// The repository on etcd, shared by every node of the cluster.
//
// An entry is the key <prefix>e/<table>\0<key>; a table exists when <prefix>tables/<table> does.
// A process looks a table up in etcd once; a record read then costs one Range, and an update one
// Txn (which puts the table's key again if the repository was wiped meanwhile): a body run by
// run_transaction reads what this process last read or wrote of a key, remembered with its
// modification revision, and its commit compares that revision like any other read's; when
// another node changed the key meanwhile, the commit conflicts and the body runs again afresh.
// A transaction reads at one revision (that of its first read), keeps its writes and commits
// them as one etcd transaction that compares the modification revision of every key it read,
// every key range it scanned and every key it wrote, so another node's change in between makes
// the commit answer PR_CONFLICT with nothing applied.
//
// Every commit is settled before its caller hears of it, whatever happens to its answer. Each
// commit has a witness key of its own, <prefix>commits/<process>/<sequence>, that its transaction
// compares as absent and creates ("applied"). When the answer is lost (no answer in time, the
// member died or lost its leader under it) the settling step sends, through any member, a
// transaction that creates the witness ("fenced") if it is still absent and reads it otherwise:
//   - it created it: the lost commit never applied, and never will (its compare now fails); the
//     caller hears PR_CONFLICT, nothing applied, and the layer may make it again;
//   - it found it "applied": the commit applied; the caller hears PR_SUCCESS;
//   - it found it "fenced": an earlier try of this same step went through (its answer was lost).
// The step is asked again, backing off, until etcd answers it: while etcd answers nothing (no
// majority) a lost commit may still apply when the majority returns, so the caller is not told
// anything until then. Only this caller waits: commits hold no process-wide lock, each compares
// only its own witness.
//
// Witnesses live on a lease of the process's repository (EtcdLease), so those of a process that
// dies go with its lease, and a living process's are deleted by its next commits. They never make
// a commit conflict: a commit compares only its own witness, new with it, and nothing else ever
// writes that name. A witness whose lease ended can no longer be written at all, so a lost commit
// carrying it can never apply either: if the lease ended before its outcome could be read, the
// caller hears PR_NO_SVR (nothing will change any more; whether it applied is not known).
//
// etcd's refusals (no space, too many operations, a request too large, permission denied, invalid
// argument) are final answers: the commit fails at once, PR_AT_MAX_VALUES for no space and PR_FAIL
// otherwise, with etcd's reason on standard error; nothing was applied and nothing is replayed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../repo/trans_book.h"
#include "../repository.h"
#include "etcd_client.h"
#include "etcd_lease.h"

namespace vlk {

class EtcdRepository : public Repository {
public:
    static constexpr std::chrono::seconds WITNESS_TTL{10};
    EtcdRepository(std::shared_ptr<EtcdClient> client, std::string prefix);
    ~EtcdRepository() override;  // revokes the witnesses' lease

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
    struct Read {
        bool exists = false;
        std::string value;
        int64_t mod_revision = 0;  // 0: absent
    };
    struct Trans {
        int mode = 0;
        bool remembered_reads = false;  // reads may come from remembered_ (PR_MODE_REMEMBERED_READS)
        bool read_remembered = false;   // some did
        std::vector<vlk_u32> tables;
        int64_t revision = 0;  // the snapshot, set by the first read
        std::map<std::string, Read> reads;
        std::map<std::string, std::string> writes;
        std::vector<std::pair<std::string, std::string>> scans;  // [from, to) ranges read by next_key
    };
    std::string entry_key(vlk_u32 table, const void *key, int keylen);
    std::string table_base(vlk_u32 table);
    // The key just after every key of the table whose keys start with `base`.
    static std::string table_end(const std::string &base);
    pr_error_t fetch(Trans &t, const std::string &key, const Read **out);
    // The entry of `key` as the transaction `tid` reads it.
    pr_error_t read_entry(const void *key, int keylen, pr_transid tid, pr_tableid id, const Read **out);
    pr_error_t commit_writes(Trans &t);
    // A transaction that wrote nothing but read remembered entries: whether they are still so.
    pr_error_t check_remembered(Trans &t);
    void remember(const std::string &key, const Read &read);
    // Keys whose remembered entry may be stale now (a conflict, or a commit of unknown revision).
    void forget(const Trans &t);
    // The lease witnesses go on, granted when there is none or it was lost; 0 when etcd refused
    // (*err says how to fail).
    int64_t witness_lease(pr_error_t *err);
    // After a commit without an answer: whether it applied, found or made certain through its witness.
    pr_error_t settle(const std::string &witness, int64_t lease);
    // Witnesses of settled commits, deleted by the next commit; `keys` handed back when it failed.
    std::vector<std::string> take_done(size_t most);
    void give_back_done(std::vector<std::string> keys);

    std::shared_ptr<EtcdClient> client_;
    std::string prefix_;
    TransBook<Trans> book_;
    struct Table {
        std::string name;
        int flags = 0;  // as the first lookup of this process gave them
    };
    // Puts the table's key into a commit that writes it, unless it is there: a table is looked up
    // in etcd once per process, so a repository wiped since then must not leave entries behind a
    // table that lookups no longer find.
    void keep_table(etcdserverpb::TxnRequest &txn, vlk_u32 table);

    std::mutex m_;  // the tables looked up, known for the life of the process (tables are never removed)
    std::map<std::string, vlk_u32> table_ids_;
    std::map<vlk_u32, Table> tables_;

    // The last entry this process read or wrote of each key, with its modification revision.
    std::mutex remembered_m_;
    std::map<std::string, Read> remembered_;

    const std::string witness_dir_;  // <prefix>commits/<this process>/
    std::atomic<uint64_t> commit_seq_{0};
    std::mutex lease_m_;
    std::unique_ptr<EtcdLease> lease_;
    std::mutex done_m_;
    std::vector<std::string> done_;  // witnesses no settling step reads any more
};

}  // namespace vlk
