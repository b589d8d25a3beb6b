#include "master_candidates.h"

#include <cstdio>
#include <mutex>
#include <set>

namespace vlk {

namespace {
const int MAX_NODE = 255;  // node numbers travel in one byte
const size_t LEASE_DIGITS = 16;
// Candidacies are read oldest first, a page at a time: the first real one usually ends the read.
const int PAGE = 32;

bool parse_lease_name(const std::string &name, int64_t *lease)
{
    if (name.size() != LEASE_DIGITS)
        return false;
    uint64_t v = 0;
    for (char ch : name) {
        int digit = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
        if (digit < 0)
            return false;
        v = v << 4 | (uint64_t)digit;
    }
    *lease = (int64_t)v;
    return *lease > 0;
}

bool parse_node(const std::string &text, int *node)
{
    if (text.empty() || text.size() > 3)
        return false;
    int n = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return false;
        n = n * 10 + (ch - '0');
    }
    if (n > MAX_NODE)
        return false;
    *node = n;
    return true;
}

// Each ignored key is reported once per version, however often the candidates are read.
void report_ignored(const mvccpb::KeyValue &kv, const std::string &why)
{
    static std::mutex m;
    static auto &reported = *new std::set<std::pair<std::string, int64_t>>;
    std::lock_guard<std::mutex> g(m);
    if (!reported.emplace(kv.key(), kv.mod_revision()).second)
        return;
    fprintf(stderr, "vlk: etcd key %s is no candidate for master (%s); ignored\n", kv.key().c_str(), why.c_str());
}
}  // namespace

bool master_candidate_of(const mvccpb::KeyValue &kv, const std::string &dir, MasterCandidate *out, std::string *why)
{
    MasterCandidate c;
    if (kv.key().compare(0, dir.size(), dir) != 0 || !parse_lease_name(kv.key().substr(dir.size()), &c.lease)) {
        *why = "its name is not a lease";
        return false;
    }
    if (kv.lease() != c.lease) {
        *why = kv.lease() == 0 ? "it is on no lease" : "it is on another lease than its name says";
        return false;
    }
    if (!parse_node(kv.value(), &c.node)) {
        *why = "its value is not a node number";
        return false;
    }
    c.key = kv.key();
    c.create_revision = kv.create_revision();
    *out = c;
    return true;
}

bool oldest_master_candidate(EtcdClient &client, const std::string &dir, MasterCandidate *out, int64_t *revision)
{
    etcdserverpb::RangeRequest req;
    req.set_key(dir);
    req.set_range_end(etcd_prefix_end(dir));
    req.set_sort_target(etcdserverpb::RangeRequest::CREATE);
    req.set_sort_order(etcdserverpb::RangeRequest::ASCEND);
    req.set_limit(PAGE);
    *out = MasterCandidate{};
    // The next page starts at the last creation revision read, which keys made in one transaction
    // share: those already read there are skipped.
    int64_t last_created = 0;
    std::set<std::string> read_at_last;
    for (;;) {
        etcdserverpb::RangeResponse resp;
        if (!client.range(req, &resp).ok())
            return false;
        if (req.revision() == 0) {
            *revision = resp.header().revision();
            req.set_revision(*revision);  // every page of the same moment
        }
        bool new_keys = false;
        for (const auto &kv : resp.kvs()) {
            if (kv.create_revision() == last_created && read_at_last.count(kv.key()))
                continue;
            new_keys = true;
            std::string why;
            if (master_candidate_of(kv, dir, out, &why))
                return true;
            report_ignored(kv, why);
            if (kv.create_revision() != last_created)
                read_at_last.clear();
            last_created = kv.create_revision();
            read_at_last.insert(kv.key());
        }
        if (!resp.more())
            return true;
        if (!new_keys)
            req.set_limit(req.limit() * 2);  // a page's worth of keys from one transaction
        req.set_min_create_revision(last_created);
    }
}

}  // namespace vlk
