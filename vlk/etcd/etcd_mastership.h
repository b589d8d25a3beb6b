// Mastership on etcd: every node's daemon campaigns with a lease of its own (EtcdLease, which
// keeps it alive); the master is the holder of the oldest candidacy under <prefix>master/
// (master_candidates.h), put on that lease so that it goes with the process. A process that loses
// its lease never gets it back: it stops acting as master and is expected to end (its supervisor
// starts a fresh one, which campaigns again). holding() turns false at the lease's own deadline,
// before the lease can run out on the server and so before another node can become master.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "../mastership.h"
#include "etcd_client.h"
#include "etcd_lease.h"

namespace vlk {

class EtcdMastership : public Mastership {
public:
    static constexpr std::chrono::seconds DEFAULT_TTL{5};
    EtcdMastership(std::shared_ptr<EtcdClient> client, std::string prefix, int node,
                   std::chrono::seconds ttl = DEFAULT_TTL);
    ~EtcdMastership() override;  // stops the renewals and revokes the lease: the next node takes over

    void wait_until_master() override;
    int master_node() override;
    int this_node() override { return node_; }
    // A process that campaigns is master while it holds; any other (a tool) asks who is.
    bool is_master() override;

    // True while this process holds the master key and its lease's deadline has not passed.
    bool holding() override;
    // The key a master's writes are fenced on: they apply only while it exists as created then.
    struct Fence {
        std::string key;
        int64_t create_revision = 0;
    };
    bool fence(Fence *out);
    // Makes `watch` cancelled as soon as mastership is lost; false (and nothing kept) when already lost.
    bool cancel_on_loss(EtcdWatch *watch);
    // A write fenced on the master key found it gone: mastership is lost, whatever the renewals say.
    void note_lost();
    void forget(EtcdWatch *watch);
    int64_t lease_id();

private:
    // Grants a lease and puts this node's key on it; retried until etcd answers.
    void campaign();
    // The oldest candidacy under master/ (empty when none) and the revision it was read at; false when etcd does not answer.
    bool first_candidate(std::string *key, std::string *value, int64_t *revision);
    void lose();  // m_ held
    // The keeper says `lease` is lost.
    void lease_lost(const EtcdLease *lease);

    std::shared_ptr<EtcdClient> client_;
    std::string dir_;  // <prefix>master/
    int node_;
    std::chrono::seconds ttl_;

    std::mutex m_;
    bool stopping_ = false;
    bool campaigned_ = false;
    std::unique_ptr<EtcdLease> lease_;  // null: none yet
    bool lost_ = false;
    bool master_ = false;
    Fence key_;
    std::set<EtcdWatch *> watches_;
};

}  // namespace vlk
