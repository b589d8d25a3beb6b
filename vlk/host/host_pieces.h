// The pieces of a Linux node whose drives are its own: the drives it sees through udev, their
// commands over the SCSI generic driver, the system's identity from its configuration file.
// Without a cluster the node is the primary owner and the master of everything it sees.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "../drive_transport.h"
#include "../mastership.h"
#include "../system_manager.h"
#include "drive_directory.h"
#include "sg_device.h"
#include "system_identity.h"
#include "udev_discovery.h"

namespace vlk::host {

// The same drive at the same device: its WWN, /dev/sgN and SCSI address.
bool same_place(const LocalDrive &a, const LocalDrive &b);

// The drives this node sees, discovered again on demand. A disk that cannot be identified is
// reported on standard error once while it stays so. Each discovery is indexed by WWN and by
// /dev/sgN number, so a lookup costs the same whatever the number of drives; the enclosures are
// listed once per discovery, when first asked for.
class LocalDrives {
public:
    // How drives are found: udev, or what a test gives.
    using Discover = std::function<Discovery()>;
    // Enclosure index -> its revision level.
    using Cages = std::map<uint32_t, std::string>;
    explicit LocalDrives(Discover discover = discover_drives) : discover_(std::move(discover)) {}
    // Discovers again; the drives now seen.
    std::vector<LocalDrive> refresh();
    // The same, shared with this object: a node's every drive is not copied for each disk-show.
    std::shared_ptr<const std::vector<LocalDrive>> refresh_shared();
    // The drive of a WWN as last discovered (discovering again once when it is not known); of
    // several devices of one drive, the lowest-numbered.
    std::optional<LocalDrive> find(uint64_t wwn);
    // Whether the drive of a WWN is seen, as find tells, without copying its record.
    bool sees(uint64_t wwn);
    // The drives of the last discovery (discovering first when there was none yet), not copied.
    std::shared_ptr<const std::vector<LocalDrive>> last_seen();
    // Whether the last discovery found the drive at the place `d` gives (same_place).
    bool still_at(const LocalDrive &d);
    // The enclosures that hold the drives of the last discovery (discovering first when there was
    // none yet); the same object until another discovery.
    std::shared_ptr<const Cages> cages();
    // A number that changes whenever a discovery found a drive added, gone or at another place.
    uint64_t generation();

private:
    void index_drives();
    Discover discover_;
    std::mutex m_;
    bool discovered_ = false;
    std::shared_ptr<const std::vector<LocalDrive>> drives_ = std::make_shared<const std::vector<LocalDrive>>();
    std::unordered_map<uint64_t, size_t> by_wwn_;  // -> place in drives_
    std::unordered_map<int, size_t> by_sg_;        // /dev/sgN -> place in drives_
    std::shared_ptr<const Cages> cages_;           // of drives_, made when first asked for
    uint64_t generation_ = 0;
    std::set<std::string> reported_;
};

// The disk-show answer is the directory's: this node's drives alone, or the whole system's.
class HostSystemManager : public SystemManager {
public:
    HostSystemManager(SystemIdentity id, int node, std::shared_ptr<LocalDrives> drives)
        : id_(std::move(id)), node_(node), drives_(std::move(drives)),
          directory_(std::make_shared<LocalDriveDirectory>(node))
    {
    }
    void set_directory(std::shared_ptr<DriveDirectory> directory) { directory_ = std::move(directory); }
    bool open_device() override { return true; }
    int attach() override { return 0; }
    int node_info(cinfo_t *ci) override;
    int management_call(mcall_t **req) override;

private:
    int show_drives(mcall_t **req);
    int show_cages(mcall_t **req);
    // The drive is seen by this node or, through the directory, by another node of the system.
    bool in_system(uint64_t wwn, std::string *why);
    SystemIdentity id_;
    int node_;
    std::shared_ptr<LocalDrives> drives_;
    std::shared_ptr<DriveDirectory> directory_;
    // The cage list's records, made again only for another discovery's list: an upgrade's stamps
    // each ask for it.
    std::mutex cages_m_;
    std::shared_ptr<const LocalDrives::Cages> cages_of_;
    std::vector<jbod_t> cage_records_;
};

// Commands to the drives over their /dev/sgN devices (libsgutils2 pass-through). A drive's device
// is opened once and kept open for the commands that follow (a pull's snapshot, reads and clear,
// a stamp's log pages), so they all reach the drive it was opened on: a drive that later takes the
// same number is another device, and the old file only answers that its device is gone. Right
// after the open the device must name the drive in its identification page; when another drive
// answers there, the command finds no path and nothing more is sent to that device. The open
// device is dropped when it went away or discovery finds its drive elsewhere or gone.
class SgDrives : public DriveTransport {
public:
    SgDrives(int node, std::shared_ptr<LocalDrives> drives) : node_(node), drives_(std::move(drives)) {}
    status_t drive_command(const disk_t *pd, docdb_t *dc) override;

private:
    // A drive's open device where discovery placed it, or (no device) the other drive found there.
    struct Opened {
        LocalDrive where;
        std::shared_ptr<SgDevice> device;
        uint64_t answered_by = 0;
    };
    status_t device_for(const LocalDrive &drive, std::shared_ptr<SgDevice> *device, std::string *why);
    status_t open_checked(const LocalDrive &drive, std::shared_ptr<SgDevice> *device, std::string *why);
    // Drops the devices of drives that discovery no longer places where they were opened.
    void drop_moved();
    // Drops a device that went away and discovers again.
    void forget(uint64_t wwn, const SgDevice *device);

    int node_;
    std::shared_ptr<LocalDrives> drives_;
    std::mutex m_;
    std::map<uint64_t, Opened> opened_;
    uint64_t generation_seen_ = 0;
};

// A node alone: always its own master.
class LocalMastership : public Mastership {
public:
    explicit LocalMastership(int node) : node_(node) {}
    void wait_until_master() override {}
    int master_node() override { return node_; }
    int this_node() override { return node_; }

private:
    int node_;
};

// Fills the disk-show record of a drive with its owners' paths.
void fill_disk(const SystemDrive &d, disk_t *out);

}  // namespace vlk::host
