// One etcd lease, kept alive for as long as this object lives, and revoked when it goes.
//
// Renewals go on one long-lived keep-alive stream, opened with etcd's require-leader metadata on
// the client's member in use. A renewal that is not answered well inside a third of the TTL (the
// member died, stalled, or is cut off from its peers and has no leader) closes the stream, moves
// the client to the next member and is sent again there at once; so a stall or partition of one
// member, with a majority left, never costs the lease.
//
// The lease is held until its deadline: the time the last answered renewal (or the grant) was
// SENT, plus the TTL, less a margin. The leader restarts the lease's timer when it handles the
// renewal, which is after we sent it, so the lease cannot run out on the server before our
// deadline has passed: whoever acts only while held() is true never acts after another process
// could have taken over what the lease guards (the margin covers the clocks' rates). Once the
// deadline passes without an answer, or etcd says the lease is gone, the lease is lost for good:
// it is never renewed again, the loss callback runs, and the lease is revoked if etcd answers so
// that what it carries goes at once. Its user takes a new lease if it wants one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "etcd_client.h"

namespace vlk {

class EtcdLease {
public:
    // The keeper's times, all well inside a third of the TTL.
    struct Timing {
        std::chrono::milliseconds renew_every;    // between answered renewals
        std::chrono::milliseconds answer_within;  // a renewal not answered by then goes to the next member
        std::chrono::milliseconds margin;         // taken off the TTL for the deadline
        static Timing for_ttl(std::chrono::seconds ttl);
    };
    using Clock = std::chrono::steady_clock;

    // Grants a lease of `ttl` and starts keeping it; null, with etcd's answer in *why, when etcd
    // refuses or does not answer.
    static std::unique_ptr<EtcdLease> grant(std::shared_ptr<EtcdClient> client, std::chrono::seconds ttl,
                                            grpc::Status *why);
    // Stops renewing and revokes the lease unless it was lost. Joins the keeper's thread, which
    // may be running the loss callback: not to be destroyed while holding a lock that the callback
    // takes.
    ~EtcdLease();
    EtcdLease(const EtcdLease &) = delete;
    EtcdLease &operator=(const EtcdLease &) = delete;

    int64_t id() const { return id_; }
    // True until the deadline has passed or the lease is known gone.
    bool held();
    Clock::time_point deadline();
    // `on_lost` runs once, from the keeper's thread, when the lease is lost (at once, here, if it
    // is lost already); never after the destructor has returned.
    void on_loss(std::function<void()> on_lost);
    // The caller learned that the lease is gone on the server (a write on it was refused).
    void note_gone();

private:
    EtcdLease(std::shared_ptr<EtcdClient> client, std::chrono::seconds ttl, int64_t id, Clock::time_point deadline);
    void keep();
    // Marks the lease lost and runs the callback with the lock released; `lk` holds m_.
    void lose(std::unique_lock<std::mutex> &lk);

    std::shared_ptr<EtcdClient> client_;
    const std::chrono::seconds ttl_;
    const Timing timing_;
    const int64_t id_;

    std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    bool lost_ = false;
    bool gone_ = false;  // etcd said it is gone, or a write on it was refused
    Clock::time_point deadline_;
    std::function<void()> on_lost_;
    std::thread keeper_;
};

}  // namespace vlk
