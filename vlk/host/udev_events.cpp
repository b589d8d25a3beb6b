#include "udev_events.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>

#include "../event_records.h"
#include "udev_discovery.h"
#include "vlk_mcall.h"
#include "vlk_sys.h"

namespace vlk::host {

namespace {
const int REASON_NONE = 0;  // texts in dskstc_reason_xlat
const int REASON_DRIVE_FAILURE = 2;
const int REASON_PATH_LOSS = 3;
const uint32_t NO_DRIVE_ID = 0xFFFFFFFEu;
const char RUNNING[] = "running";

std::string text(const char *s) { return s ? s : ""; }

std::string drive_line(uint64_t wwn, const std::string &devnode, const std::string &what)
{
    char head[64];
    snprintf(head, sizeof(head), "drive %016llX", (unsigned long long)wwn);
    return std::string(head) + " (" + devnode + ") " + what;
}

// An event's key: the drive and what the event says of it, the same on every node that sees it.
PostKey drive_event_key(uint64_t wwn, const std::string &what)
{
    char producer[40];
    snprintf(producer, sizeof(producer), "udev-drive-%016llX", (unsigned long long)wwn);
    return PostKey{producer, what};
}

// Waits, a short while at most, until a removed device's sysfs directory is gone.
void wait_until_gone(const std::string &syspath)
{
    const auto step = std::chrono::milliseconds(10);
    const int tries = 200;  // 2 s: the kernel takes it out right after the event
    for (int i = 0; i < tries && !syspath.empty() && access(syspath.c_str(), F_OK) == 0; i++)
        std::this_thread::sleep_for(step);
}
}  // namespace

UdevEventFeed::UdevEventFeed(std::unique_ptr<EventSource> inner, int node, std::shared_ptr<LocalDrives> drives)
    : inner_(std::move(inner)), node_(node), drives_(std::move(drives))
{
}

UdevEventFeed::~UdevEventFeed()
{
    if (thread_.joinable()) {
        uint64_t one = 1;
        ssize_t n = write(stop_fd_, &one, sizeof(one));
        (void)n;
        thread_.join();
    }
    if (stop_fd_ >= 0)
        close(stop_fd_);
    if (mon_)
        udev_monitor_unref(mon_);
    if (u_)
        udev_unref(u_);
}

int UdevEventFeed::get_handle(evt_consumer_handle_t *handle, int consumer)
{
    int rc = inner_->get_handle(handle, consumer);
    if (rc == EM_SUCCESS && consumer == CONSUMER_ACL)
        start();
    return rc;
}

void UdevEventFeed::start()
{
    std::call_once(started_, [this] { start_monitor(); });
}

void UdevEventFeed::start_monitor()
{
    // Listening before get_handle returns: a drive change after that is not missed.
    u_ = udev_new();
    mon_ = u_ ? udev_monitor_new_from_netlink(u_, "udev") : nullptr;
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (!mon_ || stop_fd_ < 0 || udev_monitor_filter_add_match_subsystem_devtype(mon_, "scsi_generic", nullptr) < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(mon_, "scsi", nullptr) < 0 ||
        udev_monitor_enable_receiving(mon_) < 0) {
        vlk_print_no_evt("vlk: no drive events from udev: cannot monitor\n");
        return;
    }
    // What is there now, looked at after the monitor is listening so nothing falls in between.
    for (const LocalDrive &d : drives_->refresh()) {
        wwn_by_devnode_[d.devnode] = d.wwn;
        wwn_by_hctl_[d.hctl] = d.wwn;
        state_by_hctl_[d.hctl] = d.state;
    }
    pending_.emplace(*inner_, CONSUMER_ACL);
    vlk_print_no_evt("vlk: drive events from udev queued for the Application Client log consumer\n");
    thread_ = std::thread([this] { monitor(); });
}

void UdevEventFeed::drives_changed()
{
    if (publish_)
        publish_();
}

void UdevEventFeed::post_present(uint64_t wwn, const std::string &devnode)
{
    pending_->add(drive_event_record(EVT_DISK_PRESENT, wwn, node_), drive_line(wwn, devnode, "appeared: present event"),
                  drive_event_key(wwn, "present"));
}

void UdevEventFeed::post_invalid(uint64_t wwn, int reason, const std::string &devnode, const char *why)
{
    pending_->add(state_change_record(wwn, NO_DRIVE_ID, PDS_VALID, PDS_INVALID, reason, node_),
                  drive_line(wwn, devnode, std::string(why) + ": change to invalid"),
                  drive_event_key(wwn, "invalid-" + std::to_string(reason)));
}

void UdevEventFeed::post_valid(uint64_t wwn, const std::string &devnode, const char *why)
{
    pending_->add(state_change_record(wwn, NO_DRIVE_ID, PDS_INVALID, PDS_VALID, REASON_NONE, node_),
                  drive_line(wwn, devnode, std::string(why) + ": change to valid"), drive_event_key(wwn, "valid"));
}

void UdevEventFeed::note_state(const std::string &hctl, const std::string &state)
{
    auto it = wwn_by_hctl_.find(hctl);
    if (it == wwn_by_hctl_.end())
        return;
    std::string &was = state_by_hctl_[hctl];
    bool offline = offline_state(state);
    if (offline == offline_state(was)) {
        was = state;
        return;
    }
    if (offline) {
        post_invalid(it->second, REASON_DRIVE_FAILURE, hctl, "is offline");
        was = state;
    } else if (state == RUNNING) {
        post_valid(it->second, hctl, "is running again");
        was = state;
    }
    // Any other state on the way out of offline (blocked, being deleted): running decides.
}

void UdevEventFeed::handle(udev_device *dev)
{
    std::string action = text(udev_device_get_action(dev));
    std::string subsystem = text(udev_device_get_subsystem(dev));
    if (subsystem == "scsi_generic") {
        std::string devnode = text(udev_device_get_devnode(dev));
        if (devnode.empty())
            devnode = "/dev/" + text(udev_device_get_sysname(dev));
        if (action == "add") {
            LocalDrive d;
            std::string why;
            bool not_disk = false;
            if (!identify_drive(dev, &d, &why, &not_disk))
                return;
            wwn_by_devnode_[devnode] = d.wwn;
            wwn_by_hctl_[d.hctl] = d.wwn;
            state_by_hctl_[d.hctl] = d.state;
            drives_changed();
            post_present(d.wwn, devnode);
        } else if (action == "remove") {
            auto it = wwn_by_devnode_.find(devnode);
            if (it == wwn_by_devnode_.end())
                return;
            // The kernel sends the removal before it takes the device out of sysfs: a consumer
            // that looked for the drive at once would still find it and send it commands.
            wait_until_gone(text(udev_device_get_syspath(dev)));
            drives_changed();
            post_invalid(it->second, REASON_PATH_LOSS, devnode, "went away");
            wwn_by_devnode_.erase(it);
        }
        return;
    }
    // The SCSI device of a disk: its state attribute tells a device the kernel took offline. The
    // kernel's change events come with other news, if at all; the state poll sees the rest.
    if (subsystem == "scsi" && action == "change")
        note_state(text(udev_device_get_sysname(dev)), text(udev_device_get_sysattr_value(dev, "state")));
}

void UdevEventFeed::poll_states()
{
    for (const LocalDrive &d : drives_->refresh()) {
        auto it = wwn_by_hctl_.find(d.hctl);
        if (it != wwn_by_hctl_.end() && it->second == d.wwn)  // a new drive is the udev event's
            note_state(d.hctl, d.state);
    }
}

void UdevEventFeed::monitor()
{
    using Clock = std::chrono::steady_clock;
    pollfd fds[2] = {{udev_monitor_get_fd(mon_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    Clock::time_point next_poll = Clock::now() + STATE_POLL;
    for (;;) {
        Clock::time_point wake = next_poll;
        if (std::optional<Clock::time_point> due = pending_->next_due())
            wake = std::min(wake, *due);
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
        if (poll(fds, 2, (int)std::max<long long>(0, wait.count())) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents)
            break;
        // Nothing that fails here may end the process: it is said, and the monitor goes on.
        try {
            if (fds[0].revents & POLLIN) {
                std::unique_ptr<udev_device, decltype(&udev_device_unref)> dev(udev_monitor_receive_device(mon_),
                                                                               udev_device_unref);
                if (dev)
                    handle(dev.get());
            }
            if (Clock::now() >= next_poll) {
                poll_states();
                next_poll = Clock::now() + STATE_POLL;
            }
            pending_->post_due();
        } catch (const std::exception &e) {
            vlk_print_no_evt("vlk: drive events: %s\n", e.what());
        } catch (...) {
            vlk_print_no_evt("vlk: drive events: unknown error\n");
        }
    }
}

}  // namespace vlk::host
