// The event manager of the simulated system: a durable queue per consumer, one file per event in
// <sim dir>/events/<consumer>/, named by a rising sequence number. An event stays queued until it is
// acknowledged, so a consumer that dies first is given it again after a restart.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "../event_source.h"

namespace vlk::sim {

class SimEvents : public EventSource {
public:
    explicit SimEvents(std::string sim_dir);
    ~SimEvents() override;  // releases every consumer handle it gave out
    int get_handle(evt_consumer_handle_t *handle, int consumer) override;
    int get_next(evt_consumer_handle_t handle, bool wait, evt_t **evt) override;
    int ack(evt_consumer_handle_t handle, evt_t *evt) override;
    void release(evt_t *evt) override;
    std::string post(int consumer, const std::string &bytes) override;
    std::string post_once(int consumer, const std::string &bytes, const PostKey &key) override;
    std::vector<QueuedEvent> queued(int consumer) override;

private:
    std::string dir_;
    std::mutex handles_mutex_;
    std::vector<evt_consumer_handle_t> handles_;
};

std::string event_queue_dir(const std::string &sim_dir, int consumer);
// Appends an event record to a consumer's queue; returns its file name.
std::string queue_event(const std::string &sim_dir, int consumer, const std::string &bytes);
// The same, once per key: the producer's last queued key and record name are kept in
// <sim dir>/events/posted/<consumer>-<producer>, written with the record under the same lock.
std::string queue_event_once(const std::string &sim_dir, int consumer, const std::string &bytes, const PostKey &key);

}  // namespace vlk::sim
