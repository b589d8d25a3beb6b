// Mastership on etcd: every node's daemon campaigns with a lease, kept alive in the background;
// the master is the holder of the oldest candidacy under <prefix>master/ (master_candidates.h). A
// process that loses its lease never gets it back: it stops acting as master and is expected to
// end (its supervisor starts a fresh one, which campaigns again).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "../mastership.h"
#include "etcd_client.h"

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

    // True while this process holds the master key and has renewed its lease within the TTL.
    bool holding();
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
    void renew_loop();
    void lose();  // m_ held

    std::shared_ptr<EtcdClient> client_;
    std::string dir_;  // <prefix>master/
    int node_;
    std::chrono::seconds ttl_;

    std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    int64_t lease_ = 0;  // 0: none
    bool lost_ = false;
    bool master_ = false;
    std::chrono::steady_clock::time_point renewed_until_{};
    Fence key_;
    std::set<EtcdWatch *> watches_;
    std::thread renewer_;
};

}  // namespace vlk
