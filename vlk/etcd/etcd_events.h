// The event queue on etcd. A consumer's events are the keys <prefix>events/<consumer>/q/<sequence>,
// the sequence taken from <prefix>events/<consumer>/seq in the same transaction that queues the
// event, so key order is queue order. The master hands them out in order, each once per process,
// and deletes one only when it is acknowledged, in a transaction fenced on its master key: a node
// that lost mastership can acknowledge nothing, and whatever it fetched stays queued for the next
// master. A waiting fetch waits on a watch of the queue.
//
// Acknowledgements also compact etcd's history now and then, up to a revision seen one interval
// earlier, so the history stays bounded while anything started within the last interval still
// finds its revision.
#pragma once

#include <chrono>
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
    static constexpr std::chrono::seconds DEFAULT_COMPACT_EVERY{60};
    // Fetching and acknowledging need `mastership` held; queueing and listing do not.
    EtcdEvents(std::shared_ptr<EtcdClient> client, std::string prefix, std::shared_ptr<EtcdMastership> mastership,
               std::chrono::seconds compact_every = DEFAULT_COMPACT_EVERY);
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
    };
    std::string queue_dir(int consumer) const;
    // Queues a record; with a key, only when the producer's last queued key is another.
    std::string queue(int consumer, const std::string &bytes, const PostKey *key);
    // The oldest queued event not yet handed out by this process; 0 with it, EM_NO_MORE_EVENTS
    // with the revision read at, or EM_EIO when etcd did not answer.
    int first_undelivered(Consumer &c, std::string *key, std::string *bytes, int64_t *revision);
    void compact_now_and_then(int64_t revision);

    std::shared_ptr<EtcdClient> client_;
    std::string prefix_;
    std::shared_ptr<EtcdMastership> mastership_;
    std::chrono::seconds compact_every_;
    std::mutex m_;
    std::vector<std::unique_ptr<Consumer>> consumers_;
    int64_t compact_to_ = 0;  // seen one interval ago
    std::chrono::steady_clock::time_point next_compact_;
};

}  // namespace vlk
