#include "etcd_repository.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

namespace vlk {

namespace {
using etcdserverpb::Compare;
const size_t MAX_TABLE_NAME = 64;
const auto STATE_TIMEOUT = std::chrono::milliseconds(2000);
// How long a commit without an answer is worked on before the caller hears PR_NO_SVR: longer
// than an etcd leader election with a request timing out in it.
const auto RESOLVE_FOR = std::chrono::seconds(30);
const auto MARKER_REMOVAL_TIMEOUT = std::chrono::milliseconds(1000);

std::string unique_marker_name()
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

void add_put(etcdserverpb::TxnRequest &txn, const std::string &key, const std::string &value)
{
    auto *put = txn.add_success()->mutable_request_put();
    put->set_key(key);
    put->set_value(value);
}
}  // namespace

EtcdRepository::EtcdRepository(std::shared_ptr<EtcdClient> client, std::string prefix)
    : client_(std::move(client)), prefix_(std::move(prefix)), marker_key_(prefix_ + "commits/" + unique_marker_name())
{
}

EtcdRepository::~EtcdRepository()
{
    std::lock_guard<std::mutex> g(commit_m_);
    if (marker_revision_ <= 0)
        return;
    etcdserverpb::TxnRequest txn;
    txn.add_success()->mutable_request_delete_range()->set_key(marker_key_);
    etcdserverpb::TxnResponse resp;
    client_->txn(txn, &resp, MARKER_REMOVAL_TIMEOUT);  // best effort: the process is ending
}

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
    bool exists = false;
    if (flags & PRFLG_CREATE) {
        // Created unless there: the flags of the first creator stay.
        etcdserverpb::TxnRequest txn;
        Compare *c = txn.add_compare();
        c->set_key(key);
        c->set_target(Compare::CREATE);
        c->set_result(Compare::EQUAL);
        c->set_create_revision(0);
        add_put(txn, key, std::to_string(flags));
        etcdserverpb::TxnResponse resp;
        if (!client_->txn(txn, &resp).ok())
            return PR_NO_SVR;
        exists = true;
    } else {
        etcdserverpb::RangeRequest req;
        req.set_key(key);
        req.set_count_only(true);
        etcdserverpb::RangeResponse resp;
        if (!client_->range(req, &resp).ok())
            return PR_NO_SVR;
        exists = resp.count() > 0;
    }
    if (!exists)
        return PR_INVAL_NAME;
    vlk_u32 table;
    {
        std::lock_guard<std::mutex> g(m_);
        auto [it, made] = table_ids_.try_emplace(name, (vlk_u32)table_ids_.size() + 1);
        if (made)
            table_names_[it->second] = name;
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
    if (!ids || n < 1 || !tid || (mode != PR_MODE_RO && mode != PR_MODE_RW))
        return PR_FAIL;
    auto t = std::make_shared<Trans>();
    t->mode = mode;
    if (pr_error_t err = book_.take_tables(ids, n, *t); err != PR_SUCCESS)
        return err;
    book_.add(t, tid);
    return PR_SUCCESS;
}

std::string EtcdRepository::table_base(vlk_u32 table)
{
    std::lock_guard<std::mutex> g(m_);
    // A table name never holds '\0', so one table's keys never run into another's.
    return prefix_ + "e/" + table_names_[table] + std::string(1, '\0');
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
    std::string end = base;
    end.back() = '\1';  // just after every key of the table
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

bool EtcdRepository::know_marker()
{
    if (marker_revision_ >= 0)
        return true;
    etcdserverpb::RangeRequest req;
    req.set_key(marker_key_);
    etcdserverpb::RangeResponse resp;
    if (!client_->range(req, &resp).ok())
        return false;
    marker_revision_ = resp.kvs_size() > 0 ? resp.kvs(0).mod_revision() : 0;
    return true;
}

pr_error_t EtcdRepository::commit_writes(Trans &t)
{
    std::lock_guard<std::mutex> g(commit_m_);
    if (!know_marker())
        return PR_NO_SVR;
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
    add_compare(txn, marker_key_, Compare::EQUAL, marker_revision_);
    std::string seq = std::to_string(++commit_seq_);
    add_put(txn, marker_key_, seq);

    etcdserverpb::TxnResponse resp;
    grpc::Status st = client_->txn(txn, &resp);
    if (st.ok()) {
        if (!resp.succeeded())
            return PR_CONFLICT;  // the marker moves only here, so a key of the transaction changed
        marker_revision_ = resp.header().revision();
        return PR_SUCCESS;
    }
    return resolve_unknown_commit();
}

pr_error_t EtcdRepository::resolve_unknown_commit()
{
    // Move the marker unless the lost commit moved it: after that the lost commit's compare on
    // the marker fails for ever. Asked again until etcd answers.
    auto give_up = std::chrono::steady_clock::now() + RESOLVE_FOR;
    std::string seq = std::to_string(commit_seq_);
    while (std::chrono::steady_clock::now() < give_up) {
        etcdserverpb::TxnRequest txn;
        add_compare(txn, marker_key_, Compare::EQUAL, marker_revision_);
        add_put(txn, marker_key_, "fenced " + seq);
        auto *get = txn.add_failure()->mutable_request_range();
        get->set_key(marker_key_);
        etcdserverpb::TxnResponse resp;
        if (!client_->txn(txn, &resp).ok())
            continue;  // each try waits up to its deadline
        if (resp.succeeded()) {
            marker_revision_ = resp.header().revision();
            return PR_CONFLICT;  // not applied, and never will be: the layer may run it again
        }
        const auto &kvs = resp.responses(0).response_range().kvs();
        if (kvs.empty())
            break;
        marker_revision_ = kvs[0].mod_revision();
        return kvs[0].value() == seq ? PR_SUCCESS : PR_EIO;
    }
    marker_revision_ = -1;  // read again before the next commit, which compares it
    return PR_NO_SVR;
}

pr_error_t EtcdRepository::commit(pr_transid tid)
{
    std::shared_ptr<Trans> t = book_.end(tid);
    if (!t)
        return PR_INVAL_TRANSID;
    // All reads were made at one revision; with nothing to write there is nothing to apply.
    if (t->writes.empty())
        return PR_SUCCESS;
    return commit_writes(*t);
}

pr_error_t EtcdRepository::abort(pr_transid tid)
{
    return book_.end(tid) ? PR_SUCCESS : PR_INVAL_TRANSID;
}

}  // namespace vlk
