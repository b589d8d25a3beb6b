#include "etcd_mastership.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "master_candidates.h"

namespace vlk {

namespace {
// Pause before asking again after etcd did not answer, or after a watch stream broke.
const auto RETRY_PAUSE = std::chrono::milliseconds(200);
const auto REVOKE_TIMEOUT = std::chrono::milliseconds(1000);

}  // namespace

EtcdMastership::EtcdMastership(std::shared_ptr<EtcdClient> client, std::string prefix, int node,
                               std::chrono::seconds ttl)
    : client_(std::move(client)), dir_(std::move(prefix) + "master/"), node_(node), ttl_(ttl)
{
}

EtcdMastership::~EtcdMastership()
{
    int64_t lease = 0;
    {
        std::lock_guard<std::mutex> g(m_);
        stopping_ = true;
        if (!lost_)
            lease = lease_;  // a lost lease is gone already
        lose();
    }
    cv_.notify_all();
    if (renewer_.joinable())
        renewer_.join();
    if (lease)
        client_->lease_revoke(lease, REVOKE_TIMEOUT);
}

void EtcdMastership::lose()
{
    lost_ = true;
    for (EtcdWatch *w : watches_)
        w->cancel();
    cv_.notify_all();
}

void EtcdMastership::campaign()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_);
            if (stopping_)
                return;
        }
        auto asked = std::chrono::steady_clock::now();
        int64_t lease = 0;
        if (!client_->lease_grant(ttl_.count(), &lease).ok()) {
            std::this_thread::sleep_for(RETRY_PAUSE);
            continue;
        }
        char hex[20];
        snprintf(hex, sizeof(hex), "%016" PRIx64, (uint64_t)lease);
        etcdserverpb::PutRequest put;
        put.set_key(dir_ + hex);
        put.set_value(std::to_string(node_));
        put.set_lease(lease);
        etcdserverpb::PutResponse put_resp;
        etcdserverpb::RangeRequest get;
        get.set_key(put.key());
        etcdserverpb::RangeResponse got;
        // The key is new (its lease is), so its creation revision is what a read finds, however
        // often the put was sent.
        if (!client_->put(put, &put_resp).ok() || !client_->range(get, &got).ok() || got.kvs_size() == 0) {
            client_->lease_revoke(lease, REVOKE_TIMEOUT);
            std::this_thread::sleep_for(RETRY_PAUSE);
            continue;
        }
        std::lock_guard<std::mutex> g(m_);
        lease_ = lease;
        lost_ = false;
        master_ = false;
        key_ = Fence{put.key(), got.kvs(0).create_revision()};
        renewed_until_ = asked + ttl_;
        if (!renewer_.joinable())
            renewer_ = std::thread([this] { renew_loop(); });
        cv_.notify_all();
        return;
    }
}

void EtcdMastership::renew_loop()
{
    const auto every = std::max(std::chrono::milliseconds(500),
                                std::chrono::duration_cast<std::chrono::milliseconds>(ttl_) / 3);
    std::unique_lock<std::mutex> lk(m_);
    while (!stopping_) {
        cv_.wait_for(lk, every, [&] { return stopping_; });
        if (stopping_ || lost_ || lease_ == 0)
            continue;  // a lost lease is never renewed; a new campaign brings a new one
        int64_t lease = lease_;
        lk.unlock();
        auto sent = std::chrono::steady_clock::now();
        int64_t ttl = 0;
        grpc::Status st = client_->lease_keep_alive(lease, &ttl, every);
        lk.lock();
        if (lease != lease_ || lost_)
            continue;
        if (st.ok() && ttl > 0)
            renewed_until_ = sent + std::chrono::seconds(ttl);
        else if (st.ok() || std::chrono::steady_clock::now() >= renewed_until_)
            lose();  // gone on the server, or it may have expired there unseen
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
        need_campaign = lease_ == 0 || lost_;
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
            lease = lease_;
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
            if (lost_ || lease != lease_)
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

bool EtcdMastership::holding()
{
    std::lock_guard<std::mutex> g(m_);
    if (master_ && !lost_ && std::chrono::steady_clock::now() >= renewed_until_)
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
    return lease_;
}

}  // namespace vlk
