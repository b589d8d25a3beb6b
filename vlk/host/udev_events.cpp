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

namespace vlk::host {

namespace {
const int REASON_DRIVE_FAILURE = 2;  // texts in dskstc_reason_xlat
const int REASON_PATH_LOSS = 3;

std::string text(const char *s) { return s ? s : ""; }
}  // namespace

UdevEventFeed::UdevEventFeed(std::unique_ptr<EventSource> inner, int node) : inner_(std::move(inner)), node_(node) {}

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
        std::call_once(started_, [this] { start_monitor(); });
    return rc;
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
        fprintf(stderr, "vlk: no drive events from udev: cannot monitor\n");
        return;
    }
    // What is there now, looked at after the monitor is listening so nothing falls in between.
    for (const LocalDrive &d : discover_drives().drives) {
        wwn_by_devnode_[d.devnode] = d.wwn;
        wwn_by_hctl_[d.hctl] = d.wwn;
    }
    fflush(stdout);
    fprintf(stderr, "vlk: drive events from udev queued for the Application Client log consumer\n");
    fflush(stderr);
    thread_ = std::thread([this] { monitor(); });
}

namespace {
// One line on standard error per queued event, for the operator.
void say(const std::string &what, uint64_t wwn, const std::string &devnode)
{
    fflush(stdout);
    fprintf(stderr, "vlk: drive %016llX (%s) %s\n", (unsigned long long)wwn, devnode.c_str(), what.c_str());
    fflush(stderr);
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

void UdevEventFeed::post_present(uint64_t wwn, const std::string &devnode)
{
    inner_->post(CONSUMER_ACL, drive_event_record(EVT_DISK_PRESENT, wwn, node_));
    say("appeared: present event queued", wwn, devnode);
}

void UdevEventFeed::post_invalid(uint64_t wwn, int reason, const std::string &devnode, const char *why)
{
    inner_->post(CONSUMER_ACL, state_change_record(wwn, 0xFFFFFFFEu, PDS_VALID, PDS_INVALID, reason, node_));
    say(std::string(why) + ": change to invalid queued", wwn, devnode);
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
            post_present(d.wwn, devnode);
        } else if (action == "remove") {
            auto it = wwn_by_devnode_.find(devnode);
            if (it == wwn_by_devnode_.end())
                return;
            // The kernel sends the removal before it takes the device out of sysfs: a consumer
            // that looked for the drive at once would still find it and send it commands.
            wait_until_gone(text(udev_device_get_syspath(dev)));
            post_invalid(it->second, REASON_PATH_LOSS, devnode, "went away");
            wwn_by_devnode_.erase(it);
        }
        return;
    }
    // The SCSI device of a disk: its state attribute tells a device the kernel took offline.
    if (subsystem == "scsi" && action == "change") {
        std::string hctl = text(udev_device_get_sysname(dev));
        auto it = wwn_by_hctl_.find(hctl);
        if (it == wwn_by_hctl_.end())
            return;
        std::string state = text(udev_device_get_sysattr_value(dev, "state"));
        std::string &was = state_by_hctl_[hctl];
        bool offline = state == "offline" || state == "transport-offline";
        if (offline && was != state)
            post_invalid(it->second, REASON_DRIVE_FAILURE, hctl, "is offline");
        was = state;
    }
}

void UdevEventFeed::monitor()
{
    pollfd fds[2] = {{udev_monitor_get_fd(mon_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents)
            break;
        if (fds[0].revents & POLLIN) {
            if (udev_device *dev = udev_monitor_receive_device(mon_)) {
                handle(dev);
                udev_device_unref(dev);
            }
        }
    }
}

}  // namespace vlk::host
