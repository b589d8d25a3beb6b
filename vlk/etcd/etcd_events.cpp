#include "etcd_events.h"

#include <algorithm>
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
// A queued event's name: its sequence number in fixed width, so names sort as numbers do.
const size_t SEQUENCE_DIGITS = 20;
// Names under the queue that are not sequence numbers are skipped; this many are looked past.
const int HIGHEST_LOOKED_AT = 16;

std::string sequence_name(uint64_t n)
{
    char name[SEQUENCE_DIGITS + 1];
    snprintf(name, sizeof(name), "%020" PRIu64, n);
    return name;
}

// A sequence number written in decimal digits only, at most SEQUENCE_DIGITS of them.
bool parse_sequence(const std::string &text, uint64_t *out)
{
    if (text.empty() || text.size() > SEQUENCE_DIGITS)
        return false;
    uint64_t n = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return false;
        uint64_t digit = (uint64_t)(ch - '0');
        if (n > (UINT64_MAX - digit) / 10)
            return false;
        n = n * 10 + digit;
    }
    *out = n;
    return true;
}
}  // namespace

EtcdEvents::EtcdEvents(std::shared_ptr<EtcdClient> client, std::string prefix,
                       std::shared_ptr<EtcdMastership> mastership)
    : client_(std::move(client)), prefix_(std::move(prefix)), mastership_(std::move(mastership))
{
}

EtcdEvents::~EtcdEvents() = default;

std::string EtcdEvents::queue_dir(int consumer) const
{
    return prefix_ + "events/" + std::to_string(consumer) + "/q/";
}

std::string EtcdEvents::sequence_key(int consumer) const
{
    return prefix_ + "events/" + std::to_string(consumer) + "/seq";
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
    std::string resume_from;
    {
        std::lock_guard<std::mutex> g(c.m);
        delivered = c.delivered;
        resume_from = c.resume_from;
    }
    std::string dir = queue_dir(c.consumer);
    // Acknowledged events stay in etcd's index as deleted keys until it compacts its history, and
    // a range walks past every one of them: after a burst the queue's start lies behind thousands.
    // So the range starts after the last key handed out; only when nothing is queued there is the
    // whole queue read (the sequence may have started again below it, or another master left some).
    for (const std::string &from : {resume_from, dir}) {
        if (from.empty())
            continue;
        etcdserverpb::RangeRequest req;
        req.set_key(from);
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
            c->resume_from = key + std::string(1, '\0');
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
        return EM_SUCCESS;
    }
    return EM_EIO;
}

void EtcdEvents::release(evt_t *evt)
{
    free(evt);
}

void EtcdEvents::next_sequence(int consumer, uint64_t *last, int64_t *seq_mod)
{
    // Either may be read a little before the other: the queueing transaction checks both again.
    etcdserverpb::RangeRequest seq;
    seq.set_key(sequence_key(consumer));
    std::string dir = queue_dir(consumer);
    etcdserverpb::RangeRequest highest;
    highest.set_key(dir + "0");
    highest.set_range_end(dir + ":");  // names that start with a digit
    highest.set_sort_target(etcdserverpb::RangeRequest::KEY);
    highest.set_sort_order(etcdserverpb::RangeRequest::DESCEND);
    highest.set_limit(HIGHEST_LOOKED_AT);
    highest.set_keys_only(true);
    etcdserverpb::RangeResponse seq_got, highest_got;
    if (!client_->range(seq, &seq_got).ok() || !client_->range(highest, &highest_got).ok())
        throw std::runtime_error("etcd does not answer; the event was not queued");
    *seq_mod = seq_got.kvs_size() > 0 ? seq_got.kvs(0).mod_revision() : 0;
    uint64_t counted = 0;
    if (seq_got.kvs_size() > 0 && !parse_sequence(seq_got.kvs(0).value(), &counted))
        counted = 0;  // garbled (or deleted): the queue itself says where it stands
    uint64_t queued = 0;
    for (const auto &kv : highest_got.kvs()) {
        std::string name = kv.key().substr(dir.size());
        if (name.size() == SEQUENCE_DIGITS && parse_sequence(name, &queued))
            break;
    }
    *last = std::max(counted, queued);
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
    std::string seq_key = sequence_key(consumer);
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
        uint64_t last = 0;
        int64_t seq_mod = 0;
        next_sequence(consumer, &last, &seq_mod);
        if (last == UINT64_MAX)
            throw std::runtime_error("the event queue's sequence is at its end; the event was not queued");
        std::string name = sequence_name(last + 1);
        etcdserverpb::TxnRequest txn;
        Compare *same = txn.add_compare();  // no other producer took the number meanwhile
        same->set_key(seq_key);
        same->set_target(Compare::MOD);
        same->set_result(Compare::EQUAL);
        same->set_mod_revision(seq_mod);
        Compare *absent = txn.add_compare();  // and an event already queued is never replaced
        absent->set_key(queue_dir(consumer) + name);
        absent->set_target(Compare::CREATE);
        absent->set_result(Compare::EQUAL);
        absent->set_create_revision(0);
        auto *next = txn.add_success()->mutable_request_put();
        next->set_key(seq_key);
        next->set_value(std::to_string(last + 1));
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
            throw std::runtime_error("etcd gave no answer: event " + name + " may or may not be queued");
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
