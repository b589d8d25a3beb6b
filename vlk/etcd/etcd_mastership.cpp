#include "etcd_mastership.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "master_candidates.h"

namespace vlk {

namespace {
// Pause before asking again after etcd did not answer, or after a watch stream broke.
const auto RETRY_PAUSE = std::chrono::milliseconds(200);

}  // namespace

EtcdMastership::EtcdMastership(std::shared_ptr<EtcdClient> client, std::string prefix, int node,
                               std::chrono::seconds ttl)
    : client_(std::move(client)), dir_(std::move(prefix) + "master/"), node_(node), ttl_(ttl)
{
}

EtcdMastership::~EtcdMastership()
{
    std::unique_ptr<EtcdLease> lease;
    {
        std::lock_guard<std::mutex> g(m_);
        stopping_ = true;
        lose();
        lease = std::move(lease_);
    }
    lease.reset();  // revoked unless lost: the next node takes over at once
}

void EtcdMastership::lose()
{
    lost_ = true;
    for (EtcdWatch *w : watches_)
        w->cancel();
}

void EtcdMastership::lease_lost(const EtcdLease *lease)
{
    std::lock_guard<std::mutex> g(m_);
    if (lease_.get() == lease)
        lose();
}

void EtcdMastership::campaign()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_);
            if (stopping_)
                return;
        }
        grpc::Status refused;
        std::unique_ptr<EtcdLease> lease = EtcdLease::grant(client_, ttl_, &refused);
        if (!lease) {
            std::this_thread::sleep_for(RETRY_PAUSE);
            continue;
        }
        char hex[20];
        snprintf(hex, sizeof(hex), "%016" PRIx64, (uint64_t)lease->id());
        etcdserverpb::PutRequest put;
        put.set_key(dir_ + hex);
        put.set_value(std::to_string(node_));
        put.set_lease(lease->id());
        etcdserverpb::PutResponse put_resp;
        etcdserverpb::RangeRequest get;
        get.set_key(put.key());
        etcdserverpb::RangeResponse got;
        // The key is new (its lease is), so its creation revision is what a read finds, however
        // often the put was sent.
        if (!client_->put(put, &put_resp, EtcdClient::CALL_TIMEOUT, EtcdClient::Repeat::always).ok() ||
            !client_->range(get, &got).ok() || got.kvs_size() == 0) {
            lease.reset();  // revoked
            std::this_thread::sleep_for(RETRY_PAUSE);
            continue;
        }
        EtcdLease *kept = lease.get();
        std::unique_ptr<EtcdLease> old;
        {
            std::lock_guard<std::mutex> g(m_);
            old = std::move(lease_);
            lease_ = std::move(lease);
            campaigned_ = true;
            lost_ = false;
            master_ = false;
            key_ = Fence{put.key(), got.kvs(0).create_revision()};
        }
        kept->on_loss([this, kept] { lease_lost(kept); });
        return;  // `old`, lost already, goes here, outside the lock its loss callback takes
    }
}

bool EtcdMastership::first_candidate(std::string *key, std::string *value, int64_t *revision)
{
    MasterCandidate first;
    if (!oldest_master_candidate(*client_, dir_, &first, revision))
        return false;
    *key = first.key;
    *value = first.key.empty() ? "" : std::to_string(first.node);
    return true;
}

void EtcdMastership::wait_until_master()
{
    bool need_campaign;
    {
        std::lock_guard<std::mutex> g(m_);
        need_campaign = !lease_ || lost_;
    }
    if (need_campaign)
        campaign();
    need_campaign = false;
    for (;;) {
        std::string first, value;
        int64_t revision = 0;
        if (!first_candidate(&first, &value, &revision)) {
            std::this_thread::sleep_for(RETRY_PAUSE);
            continue;
        }
        std::string mine;
        int64_t lease;
        {
            std::lock_guard<std::mutex> g(m_);
            if (stopping_)
                return;
            if (lost_)
                need_campaign = true;
            mine = key_.key;
            lease = lease_->id();
        }
        if (need_campaign) {
            campaign();
            need_campaign = false;
            continue;
        }
        if (first == mine) {
            // The key may still be listed while its lease already ran out: ask the lease itself.
            int64_t ttl = 0;
            if (!client_->lease_time_to_live(lease, &ttl).ok()) {
                std::this_thread::sleep_for(RETRY_PAUSE);
                continue;
            }
            std::lock_guard<std::mutex> g(m_);
            if (ttl <= 0) {
                lose();
                continue;
            }
            if (lost_ || lease != lease_->id() || !lease_->held())
                continue;
            master_ = true;
            return;
        }
        // Another node is ahead: wait for a key under master/ to go, then look again.
        EtcdWatch watch(*client_, dir_, etcd_prefix_end(dir_), revision + 1);
        if (!cancel_on_loss(&watch))
            continue;
        bool gone = false;
        etcdserverpb::WatchResponse resp;
        while (!gone && watch.next(&resp))
            for (const auto &ev : resp.events())
                gone = gone || ev.type() == mvccpb::Event::DELETE;
        forget(&watch);
        if (!gone)
            std::this_thread::sleep_for(RETRY_PAUSE);  // the stream broke: ask again through another member
    }
}

int EtcdMastership::master_node()
{
    std::string key, value;
    int64_t revision;
    if (!first_candidate(&key, &value, &revision) || key.empty())
        return -1;
    char *end = nullptr;
    long n = strtol(value.c_str(), &end, 10);
    return (end && *end == '\0' && !value.empty()) ? (int)n : -1;
}

bool EtcdMastership::is_master()
{
    {
        std::lock_guard<std::mutex> g(m_);
        if (!campaigned_)
            return Mastership::is_master();
    }
    return holding();
}

bool EtcdMastership::holding()
{
    std::lock_guard<std::mutex> g(m_);
    // The lease's deadline, not the keeper's next look at it: a process that was stopped past it
    // finds it passed as soon as it runs again.
    if (master_ && !lost_ && !lease_->held())
        lose();
    return master_ && !lost_;
}

bool EtcdMastership::fence(Fence *out)
{
    if (!holding())
        return false;
    std::lock_guard<std::mutex> g(m_);
    *out = key_;
    return true;
}

bool EtcdMastership::cancel_on_loss(EtcdWatch *watch)
{
    std::lock_guard<std::mutex> g(m_);
    if (lost_ || stopping_)
        return false;
    watches_.insert(watch);
    return true;
}

void EtcdMastership::note_lost()
{
    std::lock_guard<std::mutex> g(m_);
    lose();
}

void EtcdMastership::forget(EtcdWatch *watch)
{
    std::lock_guard<std::mutex> g(m_);
    watches_.erase(watch);
}

int64_t EtcdMastership::lease_id()
{
    std::lock_guard<std::mutex> g(m_);
    return lease_ ? lease_->id() : 0;
}

}  // namespace vlk
