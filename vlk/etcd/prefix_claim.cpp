#include "prefix_claim.h"

#include <cstdio>
#include <thread>

#include "../platform.h"

namespace vlk {

namespace {
const char MARKER[] = "system";
const auto RETRY_PAUSE = std::chrono::seconds(1);
}  // namespace

std::vector<std::string> enclosing_prefixes(const std::string &prefix)
{
    std::vector<std::string> out;
    for (size_t slash = prefix.find('/'); slash != std::string::npos && slash + 1 < prefix.size();
         slash = prefix.find('/', slash + 1))
        out.push_back(prefix.substr(0, slash + 1));
    return out;
}

void claim_etcd_prefix(EtcdClient &client, const std::string &prefix, const std::string &identity)
{
    using etcdserverpb::Compare;
    std::vector<std::string> outer = enclosing_prefixes(prefix);
    // One transaction: the marker is made only while no enclosing prefix is marked; otherwise the
    // enclosing markers are read, to name the system whose keys these would be.
    etcdserverpb::TxnRequest txn;
    for (const std::string &p : outer) {
        Compare *absent = txn.add_compare();
        absent->set_key(p + MARKER);
        absent->set_target(Compare::CREATE);
        absent->set_result(Compare::EQUAL);
        absent->set_create_revision(0);
        txn.add_failure()->mutable_request_range()->set_key(p + MARKER);
    }
    Compare *unmarked = txn.add_compare();
    unmarked->set_key(prefix + MARKER);
    unmarked->set_target(Compare::CREATE);
    unmarked->set_result(Compare::EQUAL);
    unmarked->set_create_revision(0);
    auto *mark = txn.add_success()->mutable_request_put();
    mark->set_key(prefix + MARKER);
    mark->set_value(identity);
    for (bool told = false;; told = true) {
        etcdserverpb::TxnResponse resp;
        grpc::Status st = client.txn(txn, &resp);
        if (st.ok()) {
            if (resp.succeeded())
                return;
            for (const auto &r : resp.responses()) {
                const auto &found = r.response_range();
                if (found.kvs_size() == 0)
                    continue;
                const auto &marker = found.kvs(0);
                std::string theirs = marker.key().substr(0, marker.key().size() - (sizeof(MARKER) - 1));
                throw ConfigError("etcd prefix " + prefix + " lies inside the keys of system \"" + marker.value() +
                                  "\" under " + theirs + "; set VLK_ETCD_PREFIX to a prefix of this system's own");
            }
            return;  // marked already, by an earlier start
        }
        // A cluster that refuses this client will refuse it again: said at once, not waited out.
        std::string refused = etcd_refusal(st, client.access());
        if (!refused.empty())
            throw ConfigError("etcd: " + refused);
        if (!told)
            fprintf(stderr, "vlk: etcd does not answer (%s); waiting to mark %s as this system's\n",
                    st.error_message().c_str(), prefix.c_str());
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
}

}  // namespace vlk
