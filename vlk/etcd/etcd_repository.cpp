#include "etcd_repository.h"

#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

namespace vlk {

namespace {
using etcdserverpb::Compare;
const size_t MAX_TABLE_NAME = 64;
const auto STATE_TIMEOUT = std::chrono::milliseconds(2000);
// The settling step's pauses between tries while etcd does not answer, growing to the last.
const auto FIRST_SETTLE_PAUSE = std::chrono::milliseconds(50);
const auto LAST_SETTLE_PAUSE = std::chrono::milliseconds(1000);
// A settling step that has waited this long says so on standard error, and again as often.
const auto SETTLE_NOTICE_EVERY = std::chrono::seconds(30);
// Deletes of earlier witnesses carried by one commit: well inside etcd's 128 operations.
const size_t SWEEP_PER_COMMIT = 8;
// Entries asked for in one range of a bulk read: a whole table of the daemon's records at once.
// An answer larger than the client takes (gRPC's 4 MiB by default) is asked again in halves.
const int64_t PAGE_ENTRIES = 16384;
// Entries remembered for reads made from memory: a collection record per drive of a large system.
const size_t MAX_REMEMBERED = 65536;
const char APPLIED[] = "applied";
const char FENCED[] = "fenced";

std::string unique_process_name()
{
    char host[64] = "";
    gethostname(host, sizeof(host) - 1);
    std::random_device rd;
    return std::string(host) + "-" + std::to_string(getpid()) + "-" + std::to_string(rd()) + std::to_string(rd());
}

void add_compare(etcdserverpb::TxnRequest &txn, const std::string &key, Compare::CompareResult result, int64_t rev,
                 const std::string &range_end = "")
{
    Compare *c = txn.add_compare();
    c->set_key(key);
    c->set_target(Compare::MOD);
    c->set_result(result);
    c->set_mod_revision(rev);
    if (!range_end.empty())
        c->set_range_end(range_end);
}

void add_put(etcdserverpb::TxnRequest &txn, const std::string &key, const std::string &value, int64_t lease = 0)
{
    auto *put = txn.add_success()->mutable_request_put();
    put->set_key(key);
    put->set_value(value);
    put->set_lease(lease);
}

// The transaction applies only while `key` does not exist.
void add_absent(etcdserverpb::TxnRequest &txn, const std::string &key)
{
    Compare *c = txn.add_compare();
    c->set_key(key);
    c->set_target(Compare::CREATE);
    c->set_result(Compare::EQUAL);
    c->set_create_revision(0);
}

bool lease_gone(const grpc::Status &st)
{
    return st.error_code() == grpc::StatusCode::NOT_FOUND;
}

// etcd's final refusal of a commit, said once on standard error; the code the caller hears.
pr_error_t refused(const grpc::Status &st)
{
    fflush(stdout);
    fprintf(stderr, "vlk: etcd refused a commit: %s\n", etcd_status_text(st).c_str());
    fflush(stderr);
    return st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED ? PR_AT_MAX_VALUES : PR_FAIL;
}
}  // namespace

EtcdRepository::EtcdRepository(std::shared_ptr<EtcdClient> client, std::string prefix)
    : client_(std::move(client)),
      prefix_(std::move(prefix)),
      witness_dir_(prefix_ + "commits/" + unique_process_name() + "/")
{
}

EtcdRepository::~EtcdRepository() = default;

int EtcdRepository::state()
{
    etcdserverpb::RangeRequest req;
    req.set_key(prefix_ + "tables/");
    req.set_count_only(true);
    etcdserverpb::RangeResponse resp;
    return client_->range(req, &resp, STATE_TIMEOUT).ok() ? PR_STATE_ON_ADMIN_VOL : 0;
}

pr_error_t EtcdRepository::lookup_table(const char *name, int flags, pr_tableid *id)
{
    if (!name || !*name || strlen(name) > MAX_TABLE_NAME || !id)
        return PR_INVAL_NAME;
    std::string key = prefix_ + "tables/" + name;
    bool exists;
    {
        std::lock_guard<std::mutex> g(m_);
        exists = table_ids_.count(name) > 0;  // tables are never removed
    }
    if (!exists) {
        // Read first: a table that exists is found even when etcd takes no writes (out of space).
        etcdserverpb::RangeRequest req;
        req.set_key(key);
        req.set_count_only(true);
        etcdserverpb::RangeResponse resp;
        if (!client_->range(req, &resp).ok())
            return PR_NO_SVR;
        exists = resp.count() > 0;
    }
    if (!exists && (flags & PRFLG_CREATE)) {
        // Created unless there: the flags of the first creator stay.
        etcdserverpb::TxnRequest txn;
        add_absent(txn, key);
        add_put(txn, key, std::to_string(flags));
        etcdserverpb::TxnResponse resp;
        grpc::Status st = client_->txn(txn, &resp, EtcdClient::CALL_TIMEOUT, EtcdClient::Repeat::always);
        if (!st.ok())
            return etcd_outcome_unknown(st) ? PR_NO_SVR : refused(st);
        exists = true;
    }
    if (!exists)
        return PR_INVAL_NAME;
    vlk_u32 table;
    {
        std::lock_guard<std::mutex> g(m_);
        auto [it, made] = table_ids_.try_emplace(name, (vlk_u32)table_ids_.size() + 1);
        if (made)
            tables_[it->second] = Table{name, flags & (PRFLG_CREATE | PRFLG_REPLICATE)};
        table = it->second;
    }
    book_.open_table(id, table);
    return PR_SUCCESS;
}

pr_error_t EtcdRepository::release_table(pr_tableid id)
{
    return book_.release_table(id);
}

pr_error_t EtcdRepository::start_trans(pr_tableid *ids, int n, int mode, pr_transid *tid, int, int)
{
    // Nothing is locked in etcd, so a start never waits: the retries are for pessimistic engines.
    bool remembered_reads = mode & PR_MODE_REMEMBERED_READS;
    mode &= ~PR_MODE_REMEMBERED_READS;
    if (!ids || n < 1 || !tid || (mode != PR_MODE_RO && mode != PR_MODE_RW))
        return PR_FAIL;
    auto t = std::make_shared<Trans>();
    t->mode = mode;
    t->remembered_reads = remembered_reads;
    if (pr_error_t err = book_.take_tables(ids, n, *t); err != PR_SUCCESS)
        return err;
    book_.add(t, tid);
    return PR_SUCCESS;
}

std::string EtcdRepository::table_base(vlk_u32 table)
{
    std::lock_guard<std::mutex> g(m_);
    // A table name never holds '\0', so one table's keys never run into another's.
    return prefix_ + "e/" + tables_[table].name + std::string(1, '\0');
}

std::string EtcdRepository::table_end(const std::string &base)
{
    std::string end = base;
    end.back() = '\1';  // just after every key of the table
    return end;
}

void EtcdRepository::keep_table(etcdserverpb::TxnRequest &txn, vlk_u32 table)
{
    Table known;
    {
        std::lock_guard<std::mutex> g(m_);
        known = tables_[table];
    }
    // A nested transaction, so that the commit applies whether or not the key is there.
    etcdserverpb::TxnRequest &keep = *txn.add_success()->mutable_request_txn();
    std::string key = prefix_ + "tables/" + known.name;
    add_absent(keep, key);
    add_put(keep, key, std::to_string(known.flags));
}

std::string EtcdRepository::entry_key(vlk_u32 table, const void *key, int keylen)
{
    return table_base(table) + std::string(static_cast<const char *>(key), (size_t)keylen);
}

pr_error_t EtcdRepository::fetch(Trans &t, const std::string &key, const Read **out)
{
    auto w = t.writes.find(key);
    if (w != t.writes.end()) {
        // Read back from the transaction's own write; what it replaced is compared at commit.
        static thread_local Read own;
        own = Read{true, w->second, 0};
        *out = &own;
        return PR_SUCCESS;
    }
    auto r = t.reads.find(key);
    if (r == t.reads.end() && t.remembered_reads) {
        std::lock_guard<std::mutex> g(remembered_m_);
        auto known = remembered_.find(key);
        if (known != remembered_.end()) {
            r = t.reads.emplace(key, known->second).first;
            t.read_remembered = true;
        }
    }
    if (r == t.reads.end()) {
        etcdserverpb::RangeRequest req;
        req.set_key(key);
        req.set_revision(t.revision);  // 0 the first time: the newest, which becomes the snapshot
        etcdserverpb::RangeResponse resp;
        grpc::Status st = client_->range(req, &resp);
        if (st.error_code() == grpc::StatusCode::OUT_OF_RANGE)
            return PR_STALE_TRANSID;  // the snapshot was compacted away
        if (!st.ok())
            return PR_NO_SVR;
        if (t.revision == 0)
            t.revision = resp.header().revision();
        Read read;
        if (resp.kvs_size() > 0) {
            read.exists = true;
            read.value = resp.kvs(0).value();
            read.mod_revision = resp.kvs(0).mod_revision();
        }
        remember(key, read);
        r = t.reads.emplace(key, std::move(read)).first;
    }
    *out = &r->second;
    return PR_SUCCESS;
}

pr_error_t EtcdRepository::read_entry(const void *key, int keylen, pr_transid tid, pr_tableid id, const Read **out)
{
    pr_error_t err;
    auto t = book_.find(tid, id, &err);
    if (!t)
        return err;
    return fetch(*t, entry_key(id.id, key, keylen), out);
}

pr_error_t EtcdRepository::key_exists(const void *key, int keylen, int *exists, pr_transid tid, pr_tableid id)
{
    if (!key || keylen <= 0 || !exists)
        return PR_INVAL_KEY;
    const Read *r = nullptr;
    pr_error_t err = read_entry(key, keylen, tid, id, &r);
    if (err != PR_SUCCESS)
        return err;
    *exists = r->exists ? 1 : 0;
    return PR_SUCCESS;
}

pr_error_t EtcdRepository::read_value(const void *key, int keylen, void *value, vlk_u32 *len, pr_transid tid,
                                      pr_tableid id)
{
    if (!key || keylen <= 0 || !value || !len)
        return PR_INVAL_KEY;
    const Read *r = nullptr;
    pr_error_t err = read_entry(key, keylen, tid, id, &r);
    if (err != PR_SUCCESS)
        return err;
    if (!r->exists)
        return PR_INVAL_KEY;
    copy_stored_value(r->value.data(), r->value.size(), value, len);
    return PR_SUCCESS;
}

pr_error_t EtcdRepository::set_entry(const void *key, int keylen, const void *value, vlk_u32 len, pr_transid tid,
                                     pr_tableid id)
{
    if (!key || keylen <= 0 || (!value && len))
        return PR_INVAL_KEY;
    pr_error_t err;
    auto t = book_.find_writable(tid, id, &err);
    if (!t)
        return err;
    t->writes[entry_key(id.id, key, keylen)] = std::string(static_cast<const char *>(value), len);
    return PR_SUCCESS;
}

pr_error_t EtcdRepository::next_key(const void *prev, int prevlen, void *key, int *keylen, pr_transid tid,
                                    pr_tableid id)
{
    if (!key || !keylen || *keylen <= 0 || (prev && prevlen <= 0))
        return PR_INVAL_KEY;
    pr_error_t err;
    auto t = book_.find(tid, id, &err);
    if (!t)
        return err;
    std::string base = table_base(id.id);
    std::string end = table_end(base);
    std::string from = prev ? entry_key(id.id, prev, prevlen) + std::string(1, '\0') : base;

    etcdserverpb::RangeRequest req;
    req.set_key(from);
    req.set_range_end(end);
    req.set_limit(1);
    req.set_keys_only(true);
    req.set_revision(t->revision);
    etcdserverpb::RangeResponse resp;
    grpc::Status st = client_->range(req, &resp);
    if (st.error_code() == grpc::StatusCode::OUT_OF_RANGE)
        return PR_STALE_TRANSID;
    if (!st.ok())
        return PR_NO_SVR;
    if (t->revision == 0)
        t->revision = resp.header().revision();
    std::string found = resp.kvs_size() > 0 ? resp.kvs(0).key() : end;
    auto w = t->writes.lower_bound(from);  // the transaction's own new keys count too
    if (w != t->writes.end() && w->first < found)
        found = w->first;
    // What lay between was read as empty: a key another node adds there is a conflict.
    t->scans.emplace_back(from, found == end ? end : found + std::string(1, '\0'));
    if (found == end)
        return PR_NO_MORE_KEYS;
    int n = (int)(found.size() - base.size());
    if (n > *keylen)
        return PR_INVAL_KEY;  // the caller's buffer cannot hold it
    memcpy(key, found.data() + base.size(), (size_t)n);
    *keylen = n;
    return PR_SUCCESS;
}

pr_error_t EtcdRepository::read_entries(pr_transid tid, pr_tableid id, std::vector<RepoEntry> *out)
{
    if (!out)
        return PR_FAIL;
    pr_error_t err;
    auto t = book_.find(tid, id, &err);
    if (!t)
        return err;
    std::string base = table_base(id.id);
    std::string end = table_end(base);
    // Read as etcd holds them at the transaction's revision, then overlaid with its own writes.
    std::map<std::string, std::string> entries;
    std::string from = base;
    int64_t page = PAGE_ENTRIES;
    for (;;) {
        etcdserverpb::RangeRequest req;
        req.set_key(from);
        req.set_range_end(end);
        req.set_limit(page);
        req.set_revision(t->revision);  // later pages at the first one's revision: one snapshot
        etcdserverpb::RangeResponse resp;
        grpc::Status st = client_->range(req, &resp);
        if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED && page > 1) {
            page = std::max<int64_t>(1, page / 2);  // the answer was larger than the client takes
            continue;
        }
        if (st.error_code() == grpc::StatusCode::OUT_OF_RANGE)
            return PR_STALE_TRANSID;
        if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED)
            return PR_FAIL;  // one entry larger than the client takes
        if (!st.ok())
            return PR_NO_SVR;
        if (t->revision == 0)
            t->revision = resp.header().revision();
        for (const auto &kv : resp.kvs())
            entries.emplace_hint(entries.end(), kv.key(), kv.value());
        if (!resp.more() || resp.kvs_size() == 0)
            break;
        from = resp.kvs(resp.kvs_size() - 1).key() + std::string(1, '\0');
    }
    // What the table held was read: a key another node adds, changes or creates there is a conflict.
    t->scans.emplace_back(base, end);
    for (auto w = t->writes.lower_bound(base); w != t->writes.end() && w->first < end; ++w)
        entries[w->first] = w->second;
    out->clear();
    out->reserve(entries.size());
    for (auto &[key, value] : entries)
        out->push_back(RepoEntry{key.substr(base.size()), std::move(value)});
    return PR_SUCCESS;
}

int64_t EtcdRepository::witness_lease(pr_error_t *err)
{
    std::unique_ptr<EtcdLease> lost;
    {
        std::lock_guard<std::mutex> g(lease_m_);
        if (lease_ && lease_->held())
            return lease_->id();
        lost = std::move(lease_);
    }
    lost.reset();
    grpc::Status st;
    std::unique_ptr<EtcdLease> lease = EtcdLease::grant(client_, WITNESS_TTL, &st);
    if (!lease) {
        *err = etcd_outcome_unknown(st) ? PR_NO_SVR : refused(st);
        return 0;
    }
    std::lock_guard<std::mutex> g(lease_m_);
    if (!lease_ || !lease_->held())
        lease_ = std::move(lease);  // else another commit's grant came first; this one is revoked
    return lease_->id();
}

std::vector<std::string> EtcdRepository::take_done(size_t most)
{
    std::lock_guard<std::mutex> g(done_m_);
    size_t n = std::min(most, done_.size());
    std::vector<std::string> keys(done_.end() - (long)n, done_.end());
    done_.resize(done_.size() - n);
    return keys;
}

void EtcdRepository::give_back_done(std::vector<std::string> keys)
{
    std::lock_guard<std::mutex> g(done_m_);
    done_.insert(done_.end(), keys.begin(), keys.end());
}

pr_error_t EtcdRepository::commit_writes(Trans &t)
{
    // A lease gone between the grant and the commit refuses the commit whole: once more on a new one.
    for (int round = 0;; round++) {
        pr_error_t err = PR_SUCCESS;
        int64_t lease = witness_lease(&err);
        if (!lease)
            return err;
        char seq[24];
        snprintf(seq, sizeof(seq), "%016" PRIx64, ++commit_seq_);
        std::string witness = witness_dir_ + seq;

        etcdserverpb::TxnRequest txn;
        for (const auto &[key, read] : t.reads)
            add_compare(txn, key, Compare::EQUAL, read.mod_revision);
        for (const auto &[from, to] : t.scans)
            add_compare(txn, from, Compare::LESS, t.revision + 1, to);
        for (const auto &[key, value] : t.writes) {
            if (t.revision > 0 && !t.reads.count(key))
                add_compare(txn, key, Compare::LESS, t.revision + 1);  // unchanged since the snapshot
            add_put(txn, key, value);
        }
        for (vlk_u32 table : t.tables)
            keep_table(txn, table);
        add_absent(txn, witness);
        add_put(txn, witness, APPLIED, lease);
        std::vector<std::string> sweep = take_done(SWEEP_PER_COMMIT);
        for (const std::string &done : sweep)
            txn.add_success()->mutable_request_delete_range()->set_key(done);

        etcdserverpb::TxnResponse resp;
        grpc::Status st = client_->txn(txn, &resp);
        if (st.ok()) {
            if (!resp.succeeded()) {
                give_back_done(std::move(sweep));
                forget(t);
                return PR_CONFLICT;  // the witness is new, so a key the transaction read changed
            }
            give_back_done({witness});
            for (const auto &[key, value] : t.writes)
                remember(key, Read{true, value, resp.header().revision()});  // the revision it wrote at
            return PR_SUCCESS;
        }
        forget(t);  // applied or not, at a revision not known here
        if (!etcd_outcome_unknown(st) || etcd_not_sent(st)) {
            give_back_done(std::move(sweep));
            if (etcd_not_sent(st))
                return PR_NO_SVR;  // no member took it: nothing applied
            if (lease_gone(st) && round == 0) {
                std::lock_guard<std::mutex> g(lease_m_);
                if (lease_ && lease_->id() == lease)
                    lease_->note_gone();
                continue;
            }
            return refused(st);
        }
        pr_error_t outcome = settle(witness, lease);
        if (outcome == PR_SUCCESS)
            sweep.clear();  // deleted with the commit
        sweep.push_back(witness);  // settled: nothing reads it any more
        give_back_done(std::move(sweep));
        return outcome;
    }
}

namespace {
// Waits before the next try of a settling step, and says now and then that it still waits.
class SettlePacer {
public:
    explicit SettlePacer(const std::string &witness) : witness_(witness) {}
    void wait(const grpc::Status &st)
    {
        auto now = std::chrono::steady_clock::now();
        if (now >= notice_) {
            fflush(stdout);
            fprintf(stderr, "vlk: etcd: commit %s unsettled for %lld s: etcd does not answer (%s)\n", witness_.c_str(),
                    (long long)std::chrono::duration_cast<std::chrono::seconds>(now - began_).count(),
                    etcd_status_text(st).c_str());
            fflush(stderr);
            notice_ += SETTLE_NOTICE_EVERY;
        }
        std::this_thread::sleep_for(pause_);
        pause_ = std::min(pause_ * 2, LAST_SETTLE_PAUSE);
    }

private:
    const std::string &witness_;
    std::chrono::milliseconds pause_ = FIRST_SETTLE_PAUSE;
    std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point notice_ = began_ + SETTLE_NOTICE_EVERY;
};

void say_unknown(const std::string &witness, const char *why)
{
    fflush(stdout);
    fprintf(stderr, "vlk: etcd: the outcome of commit %s is unknown (%s); it can no longer apply\n", witness.c_str(),
            why);
    fflush(stderr);
}
}  // namespace

pr_error_t EtcdRepository::settle(const std::string &witness, int64_t lease)
{
    etcdserverpb::TxnRequest txn;
    add_absent(txn, witness);
    add_put(txn, witness, FENCED, lease);
    txn.add_failure()->mutable_request_range()->set_key(witness);
    SettlePacer pacer(witness);
    grpc::Status st;
    for (;;) {
        etcdserverpb::TxnResponse resp;
        // Asked again until answered: every try means the same, and tells which came first.
        st = client_->txn(txn, &resp, EtcdClient::CALL_TIMEOUT, EtcdClient::Repeat::always);
        if (st.ok()) {
            if (resp.succeeded())
                return PR_CONFLICT;  // fenced: not applied, and never will be
            const auto &kvs = resp.responses(0).response_range().kvs();
            // "fenced": an earlier try went through and its answer was lost.
            return !kvs.empty() && kvs[0].value() == APPLIED ? PR_SUCCESS : PR_CONFLICT;
        }
        if (lease_gone(st)) {
            // The lease ended before the outcome could be read: whatever the commit did, it can do
            // nothing more, since its witness can no longer be written.
            say_unknown(witness, "its lease ended");
            return PR_NO_SVR;
        }
        if (!etcd_outcome_unknown(st))
            break;
        pacer.wait(st);
    }
    // etcd takes no write now (out of space, say): the witness is read, and if the commit did not
    // apply it is fenced by ending the lease its witness needs (a revoke is always taken).
    fflush(stdout);
    fprintf(stderr, "vlk: etcd refused to settle commit %s: %s\n", witness.c_str(), etcd_status_text(st).c_str());
    fflush(stderr);
    etcdserverpb::RangeRequest get;
    get.set_key(witness);
    etcdserverpb::RangeResponse got;
    while (!(st = client_->range(get, &got)).ok() && etcd_outcome_unknown(st))
        pacer.wait(st);
    if (st.ok() && got.kvs_size() > 0)
        return got.kvs(0).value() == APPLIED ? PR_SUCCESS : PR_CONFLICT;
    while (!(st = client_->lease_revoke(lease)).ok() && etcd_outcome_unknown(st))
        pacer.wait(st);
    {
        std::lock_guard<std::mutex> g(lease_m_);
        if (lease_ && lease_->id() == lease)
            lease_->note_gone();
    }
    say_unknown(witness, "its lease was revoked to fence it");
    return PR_NO_SVR;
}

pr_error_t EtcdRepository::commit(pr_transid tid)
{
    std::shared_ptr<Trans> t = book_.end(tid);
    if (!t)
        return PR_INVAL_TRANSID;
    // All reads were made at one revision; with nothing to write there is nothing to apply, unless
    // what was read came partly from memory.
    if (t->writes.empty())
        return t->read_remembered ? check_remembered(*t) : PR_SUCCESS;
    return commit_writes(*t);
}

pr_error_t EtcdRepository::check_remembered(Trans &t)
{
    // A transaction of compares alone: etcd answers it as a linearizable read, with no proposal.
    etcdserverpb::TxnRequest txn;
    for (const auto &[key, read] : t.reads)
        add_compare(txn, key, Compare::EQUAL, read.mod_revision);
    for (const auto &[from, to] : t.scans)
        add_compare(txn, from, Compare::LESS, t.revision + 1, to);
    etcdserverpb::TxnResponse resp;
    grpc::Status st = client_->txn(txn, &resp);
    if (st.ok() && resp.succeeded())
        return PR_SUCCESS;
    forget(t);
    return st.ok() ? PR_CONFLICT : PR_NO_SVR;
}

void EtcdRepository::remember(const std::string &key, const Read &read)
{
    std::lock_guard<std::mutex> g(remembered_m_);
    if (remembered_.size() >= MAX_REMEMBERED && !remembered_.count(key))
        remembered_.clear();  // a process that touches this many keys starts over
    remembered_[key] = read;
}

void EtcdRepository::forget(const Trans &t)
{
    std::lock_guard<std::mutex> g(remembered_m_);
    for (const auto &[key, read] : t.reads)
        remembered_.erase(key);
    for (const auto &[key, value] : t.writes)
        remembered_.erase(key);
}

pr_error_t EtcdRepository::abort(pr_transid tid)
{
    return book_.end(tid) ? PR_SUCCESS : PR_INVAL_TRANSID;
}

}  // namespace vlk
