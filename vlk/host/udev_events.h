// Drive events of a Linux node from a udev monitor, queued on the event source in use: a SCSI
// generic disk that appears is a "present" event, one that goes away or whose SCSI device goes
// offline is a state change from valid to invalid (which has the master pull its history at once),
// and one whose device comes back from offline a change from invalid to valid.
//
// The kernel sends no uevent when a device's state changes (and a later one only by chance), so
// the monitor also discovers the drives again every few seconds and compares their states.
// Events that cannot be queued wait in order and are tried again (pending_posts.h).
//
// The monitor runs in every node's serving process (the daemon, master or not), started by start()
// when it begins to wait for mastership or by its first get_handle, so that tools which use the
// platform post nothing. Nodes that see the same drive see the same changes: each event is keyed
// by its drive and what it says (producer udev-drive-<WWN>, serial present, invalid-<reason> or
// valid), and the queue keeps each producer's last key in the transaction that queues the event,
// so a change that another node queued last for that drive is not queued again.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "../event_source.h"
#include "host_pieces.h"
#include "pending_posts.h"

struct udev;
struct udev_device;
struct udev_monitor;

namespace vlk::host {

class UdevEventFeed : public EventSource {
public:
    // How often the drives' states are read again.
    static constexpr std::chrono::seconds STATE_POLL{5};

    // `drives` is the node's view of its drives, discovered again by the monitor.
    UdevEventFeed(std::unique_ptr<EventSource> inner, int node, std::shared_ptr<LocalDrives> drives);
    ~UdevEventFeed() override;
    int attach_ipc() override { return inner_->attach_ipc(); }
    int get_handle(evt_consumer_handle_t *handle, int consumer) override;
    // Starts the monitor, the first time.
    void start();
    // Called when a drive appeared or went, before its event is queued: a node on etcd publishes
    // what it sees then, so that the master finds the drive as the event names it.
    void on_drives_changed(std::function<void()> publish) { publish_ = std::move(publish); }
    int get_next(evt_consumer_handle_t handle, bool wait, evt_t **evt) override
    {
        return inner_->get_next(handle, wait, evt);
    }
    int ack(evt_consumer_handle_t handle, evt_t *evt) override { return inner_->ack(handle, evt); }
    void release(evt_t *evt) override { inner_->release(evt); }
    bool fetch_needs_mastership() const override { return inner_->fetch_needs_mastership(); }
    std::string post(int consumer, const std::string &bytes) override { return inner_->post(consumer, bytes); }
    std::string post_once(int consumer, const std::string &bytes, const PostKey &key) override
    {
        return inner_->post_once(consumer, bytes, key);
    }
    std::vector<QueuedEvent> queued(int consumer) override { return inner_->queued(consumer); }

private:
    void start_monitor();
    void monitor();
    void handle(udev_device *dev);
    // Reads every drive's state again; a change to or from offline is queued.
    void poll_states();
    void note_state(const std::string &hctl, const std::string &state);
    void drives_changed();
    void post_present(uint64_t wwn, const std::string &devnode);
    void post_invalid(uint64_t wwn, int reason, const std::string &devnode, const char *why);
    void post_valid(uint64_t wwn, const std::string &devnode, const char *why);

    std::unique_ptr<EventSource> inner_;
    int node_;
    std::shared_ptr<LocalDrives> drives_;
    std::function<void()> publish_;
    std::once_flag started_;
    std::thread thread_;
    udev *u_ = nullptr;
    udev_monitor *mon_ = nullptr;
    int stop_fd_ = -1;  // written to stop the monitor thread
    std::optional<PendingPosts> pending_;
    // What each device was when last seen: a disappearing device can no longer be asked.
    std::map<std::string, uint64_t> wwn_by_devnode_;
    std::map<std::string, uint64_t> wwn_by_hctl_;
    std::map<std::string, std::string> state_by_hctl_;
};

}  // namespace vlk::host
