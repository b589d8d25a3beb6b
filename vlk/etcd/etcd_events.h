// The event queue on etcd. A consumer's events are the keys <prefix>events/<consumer>/q/<sequence>,
// the sequence (20 decimal digits, so key order is number order) taken from
// <prefix>events/<consumer>/seq in the same transaction that queues the event, so key order is
// queue order. That transaction creates the event's key only if it is absent, and the sequence is
// never taken below the highest queued key: a sequence key deleted, garbled or set back costs a
// retry, never a waiting event. The master hands them out in order, each once per process, and
// deletes one only when it is acknowledged, in a transaction fenced on its master key: a node that
// lost mastership can acknowledge nothing, and whatever it fetched stays queued for the next
// master. A waiting fetch waits on a watch of the queue.
//
// Nothing here compacts etcd's history: that is etcd's own setting (--auto-compaction-*), made for
// every system sharing the cluster.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../event_source.h"
#include "etcd_client.h"
#include "etcd_mastership.h"

namespace vlk {

class EtcdEvents : public EventSource {
public:
    // Fetching and acknowledging need `mastership` held; queueing and listing do not.
    EtcdEvents(std::shared_ptr<EtcdClient> client, std::string prefix, std::shared_ptr<EtcdMastership> mastership);
    ~EtcdEvents() override;

    int get_handle(evt_consumer_handle_t *handle, int consumer) override;
    int get_next(evt_consumer_handle_t handle, bool wait, evt_t **evt) override;
    int ack(evt_consumer_handle_t handle, evt_t *evt) override;
    void release(evt_t *evt) override;
    bool fetch_needs_mastership() const override { return true; }
    std::string post(int consumer, const std::string &bytes) override;
    // Once per key: the producer's last key and record name are kept in
    // <prefix>events/<consumer>/posted/<producer>, put in the transaction that queues the record.
    std::string post_once(int consumer, const std::string &bytes, const PostKey &key) override;
    std::vector<QueuedEvent> queued(int consumer) override;

private:
    struct Consumer {
        int consumer = 0;
        std::mutex m;
        std::set<std::string> delivered;     // keys handed out and not yet acknowledged
        std::map<evt_t *, std::string> keys;  // record given out -> its key
        std::string resume_from;              // just after the last key handed out; empty: the queue's start
    };
    std::string queue_dir(int consumer) const;
    std::string sequence_key(int consumer) const;
    // Queues a record; with a key, only when the producer's last queued key is another.
    std::string queue(int consumer, const std::string &bytes, const PostKey *key);
    // The oldest queued event not yet handed out by this process; 0 with it, EM_NO_MORE_EVENTS
    // with the revision read at, or EM_EIO when etcd did not answer.
    int first_undelivered(Consumer &c, std::string *key, std::string *bytes, int64_t *revision);
    // The number the next event of `consumer` is queued after, and the sequence key's modification
    // revision (0: absent) that queueing it must find unchanged.
    void next_sequence(int consumer, uint64_t *last, int64_t *seq_mod);

    std::shared_ptr<EtcdClient> client_;
    std::string prefix_;
    std::shared_ptr<EtcdMastership> mastership_;
    std::mutex m_;
    std::vector<std::unique_ptr<Consumer>> consumers_;
};

}  // namespace vlk
