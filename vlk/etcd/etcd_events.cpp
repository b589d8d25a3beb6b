#include "etcd_events.h"

#include <cinttypes>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace vlk {

namespace {
using etcdserverpb::Compare;
const auto RETRY_PAUSE = std::chrono::milliseconds(200);
const int POST_TRIES = 100;  // queueing producers racing for the sequence
const int ACK_TRIES = 3;     // each waits up to the call's deadline

}  // namespace

EtcdEvents::EtcdEvents(std::shared_ptr<EtcdClient> client, std::string prefix,
                       std::shared_ptr<EtcdMastership> mastership, std::chrono::seconds compact_every)
    : client_(std::move(client)),
      prefix_(std::move(prefix)),
      mastership_(std::move(mastership)),
      compact_every_(compact_every),
      next_compact_(std::chrono::steady_clock::now())
{
}

EtcdEvents::~EtcdEvents() = default;

std::string EtcdEvents::queue_dir(int consumer) const
{
    return prefix_ + "events/" + std::to_string(consumer) + "/q/";
}

int EtcdEvents::get_handle(evt_consumer_handle_t *handle, int consumer)
{
    if (consumer != CONSUMER_ACL || !handle)
        return EM_INVAL;
    auto c = std::make_unique<Consumer>();
    c->consumer = consumer;
    std::lock_guard<std::mutex> g(m_);
    // The handle type is the platform's opaque pointer; this queue's handles are its own records.
    *handle = reinterpret_cast<evt_consumer_handle_t>(c.get());
    consumers_.push_back(std::move(c));
    return EM_SUCCESS;
}

int EtcdEvents::first_undelivered(Consumer &c, std::string *key, std::string *bytes, int64_t *revision)
{
    std::set<std::string> delivered;
    {
        std::lock_guard<std::mutex> g(c.m);
        delivered = c.delivered;
    }
    std::string dir = queue_dir(c.consumer);
    etcdserverpb::RangeRequest req;
    req.set_key(dir);
    req.set_range_end(etcd_prefix_end(dir));
    // Every event handed out and not acknowledged is still queued, so the first one not handed
    // out is among the first delivered + 1.
    req.set_limit((int64_t)delivered.size() + 1);
    etcdserverpb::RangeResponse resp;
    if (!client_->range(req, &resp).ok())
        return EM_EIO;
    *revision = resp.header().revision();
    for (const auto &kv : resp.kvs()) {
        if (delivered.count(kv.key()))
            continue;
        *key = kv.key();
        *bytes = kv.value();
        return EM_SUCCESS;
    }
    return EM_NO_MORE_EVENTS;
}

int EtcdEvents::get_next(evt_consumer_handle_t handle, bool wait, evt_t **evt)
{
    auto *c = reinterpret_cast<Consumer *>(handle);
    if (!c || !evt)
        return EM_INVAL;
    for (;;) {
        // A node that lost mastership hands out nothing more: the next master has its events.
        if (!mastership_->holding())
            return EM_EIO;
        std::string key, bytes;
        int64_t revision = 0;
        int rc = first_undelivered(*c, &key, &bytes, &revision);
        if (rc == EM_SUCCESS) {
            evt_t *rec = event_record_of(bytes);
            if (!rec)
                return EM_NO_MEM;
            std::lock_guard<std::mutex> g(c->m);
            c->delivered.insert(key);
            c->keys[rec] = key;
            *evt = rec;
            return EM_SUCCESS;
        }
        if (!wait)
            return rc;
        if (rc == EM_EIO) {
            std::this_thread::sleep_for(RETRY_PAUSE);  // etcd did not answer: the lease decides how long
            continue;
        }
        // Nothing queued at `revision`: wait for a put after it, or for mastership to go.
        std::string dir = queue_dir(c->consumer);
        EtcdWatch watch(*client_, dir, etcd_prefix_end(dir), revision + 1);
        if (!mastership_->cancel_on_loss(&watch))
            continue;
        bool queued = false;
        etcdserverpb::WatchResponse resp;
        while (!queued && watch.next(&resp))
            for (const auto &ev : resp.events())
                queued = queued || ev.type() == mvccpb::Event::PUT;
        mastership_->forget(&watch);
        if (!queued)
            std::this_thread::sleep_for(RETRY_PAUSE);  // the stream broke: ask again through another member
    }
}

int EtcdEvents::ack(evt_consumer_handle_t handle, evt_t *evt)
{
    auto *c = reinterpret_cast<Consumer *>(handle);
    if (!c || !evt)
        return EM_INVAL;
    std::string key;
    {
        std::lock_guard<std::mutex> g(c->m);
        auto it = c->keys.find(evt);
        if (it == c->keys.end())
            return EM_INVAL;
        key = it->second;
    }
    EtcdMastership::Fence fence;
    if (!mastership_->fence(&fence))
        return EM_INVAL;
    etcdserverpb::TxnRequest txn;
    Compare *held = txn.add_compare();
    held->set_key(fence.key);
    held->set_target(Compare::CREATE);
    held->set_result(Compare::EQUAL);
    held->set_create_revision(fence.create_revision);
    txn.add_success()->mutable_request_delete_range()->set_key(key);
    // Asked again while unanswered: a second delete of the same key changes nothing.
    for (int i = 0; i < ACK_TRIES && mastership_->holding(); i++) {
        etcdserverpb::TxnResponse resp;
        if (!client_->txn(txn, &resp).ok())
            continue;
        if (!resp.succeeded()) {
            mastership_->note_lost();  // the master key is gone: another node is master or soon will be
            return EM_INVAL;
        }
        {
            std::lock_guard<std::mutex> g(c->m);
            c->delivered.erase(key);
            c->keys.erase(evt);
        }
        compact_now_and_then(resp.header().revision());
        return EM_SUCCESS;
    }
    return EM_EIO;
}

void EtcdEvents::compact_now_and_then(int64_t revision)
{
    std::lock_guard<std::mutex> g(m_);
    auto now = std::chrono::steady_clock::now();
    if (now < next_compact_)
        return;
    if (compact_to_ > 0)
        client_->compact(compact_to_);  // a failure (or another node's compaction past it) only delays it
    compact_to_ = revision;
    next_compact_ = now + compact_every_;
}

void EtcdEvents::release(evt_t *evt)
{
    free(evt);
}

std::string EtcdEvents::post(int consumer, const std::string &bytes)
{
    return queue(consumer, bytes, nullptr);
}

std::string EtcdEvents::post_once(int consumer, const std::string &bytes, const PostKey &key)
{
    return queue(consumer, bytes, &key);
}

std::string EtcdEvents::queue(int consumer, const std::string &bytes, const PostKey *key)
{
    std::string seq_key = prefix_ + "events/" + std::to_string(consumer) + "/seq";
    // A producer's last queued record, "<serial> <name>", is put in the transaction that queues it.
    std::string posted_key = prefix_ + "events/" + std::to_string(consumer) + "/posted/" + (key ? key->producer : "");
    std::string mine = key ? key->serial + " " : "";
    for (int i = 0; i < POST_TRIES; i++) {
        if (key) {
            etcdserverpb::RangeRequest get;
            get.set_key(posted_key);
            etcdserverpb::RangeResponse got;
            if (!client_->range(get, &got).ok())
                throw std::runtime_error("etcd does not answer; the event was not queued");
            if (got.kvs_size() > 0 && got.kvs(0).value().compare(0, mine.size(), mine) == 0)
                return got.kvs(0).value().substr(mine.size());
        }
        etcdserverpb::RangeRequest get;
        get.set_key(seq_key);
        etcdserverpb::RangeResponse got;
        if (!client_->range(get, &got).ok())
            throw std::runtime_error("etcd does not answer; the event was not queued");
        unsigned long long seq = 0;
        int64_t mod = 0;
        if (got.kvs_size() > 0) {
            seq = strtoull(got.kvs(0).value().c_str(), nullptr, 10);
            mod = got.kvs(0).mod_revision();
        }
        char name[32];
        snprintf(name, sizeof(name), "%020llu", seq + 1);
        etcdserverpb::TxnRequest txn;
        Compare *same = txn.add_compare();
        same->set_key(seq_key);
        same->set_target(Compare::MOD);
        same->set_result(Compare::EQUAL);
        same->set_mod_revision(mod);
        auto *next = txn.add_success()->mutable_request_put();
        next->set_key(seq_key);
        next->set_value(std::to_string(seq + 1));
        auto *put = txn.add_success()->mutable_request_put();
        put->set_key(queue_dir(consumer) + name);
        put->set_value(bytes);
        if (key) {
            auto *posted = txn.add_success()->mutable_request_put();
            posted->set_key(posted_key);
            posted->set_value(mine + name);
        }
        etcdserverpb::TxnResponse resp;
        if (!client_->txn(txn, &resp).ok())
            throw std::runtime_error(std::string("etcd gave no answer: event ") + name + " may or may not be queued");
        if (resp.succeeded())
            return name;
    }
    throw std::runtime_error("the event queue's sequence kept moving; the event was not queued");
}

std::vector<QueuedEvent> EtcdEvents::queued(int consumer)
{
    std::string dir = queue_dir(consumer);
    etcdserverpb::RangeRequest req;
    req.set_key(dir);
    req.set_range_end(etcd_prefix_end(dir));
    etcdserverpb::RangeResponse resp;
    if (!client_->range(req, &resp).ok())
        throw std::runtime_error("etcd does not answer");
    std::vector<QueuedEvent> out;
    for (const auto &kv : resp.kvs())
        out.push_back(QueuedEvent{kv.key().substr(dir.size()), kv.value()});
    return out;
}

}  // namespace vlk
