// A Linux node whose disks the real kernel runs: each drive is a LIO user-space backstore
// (target_core_user) exported as a LUN of one loopback target (tcm_loop), so the kernel scans it
// as a SCSI disk with its /dev/sgN, and udev tells of it. Each drive's command ring is answered
// from the simulated drive model (the error-history state machine and Application Client page of
// the simulated system), with the commands of a disk scan and per-drive faults around it.
// Only inside the test VM: it needs configfs, the target modules and root.
#pragma once

#include "sense_data.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/description.h"
#include "sim/drive_files.h"
#include "tcmu_ring.h"

namespace wuxo_kernel {

using SenseFormat = wuxo_test::SenseFormat;

// How a drive departs from the plain model.
struct Faults {
    SenseFormat sense = SenseFormat::Fixed;
    // Data reads of the error history at or past this buffer offset answer CHECK CONDITION with
    // `read_check` (sense key, ASC, ASCQ) and no data.
    std::optional<uint32_t> check_reads_from;
    std::array<uint8_t, 3> read_check = {0x03, 0x11, 0x00};  // medium error, unrecovered read error
    // The data read at this buffer offset delivers its data with RECOVERED ERROR (01/17/01).
    std::optional<uint32_t> recovered_read_at;
    // So many of the next snapshot commands answer UNIT ATTENTION: power on or reset (06/29/00).
    int unit_attentions_on_snapshot = 0;
    // So many of the next LOG SELECTs answer HARDWARE ERROR: internal target failure (04/44/00).
    int refused_log_selects = 0;
    // Data reads at or past this buffer offset are answered only after `silent_seconds`: a drive
    // that stops answering (its ring is held meanwhile).
    std::optional<uint32_t> silent_reads_from;
    int silent_seconds = 0;
    // Called before the drive answers a command that reaches it past the disk scan (not while it
    // holds a lock): a test's moment to act between two commands of a sequence.
    std::function<void(const uint8_t *cdb)> before_answer;
};

class KernelNode {
public:
    KernelNode();
    ~KernelNode();
    KernelNode(const KernelNode &) = delete;
    KernelNode &operator=(const KernelNode &) = delete;

    // Adds a drive (with its faults from the first command on) as LUN `lun` of the node's
    // loopback target and waits until the kernel has its SCSI generic device and udev has handled
    // it; returns the device node (/dev/sgN).
    std::string add(int lun, const vlk::sim::DriveDesc &d, const Faults &faults = {});
    // Unlinks the LUN: the kernel removes the disk. Waits until udev has handled it.
    void remove(int lun);
    // The LUN's SCSI device in sysfs (/sys/class/scsi_device/H:C:T:L/device).
    std::string scsi_device(int lun) const;
    // The LUN's current /dev/sgN.
    std::string sg_device(int lun) const;

    // The commands the drive received, one line each (the drive model's trace).
    std::string trace(uint64_t wwn) const;
    std::string acl_page(uint64_t wwn) const;
    // Every LOG SELECT parameter list the drive of this WWN received, in order.
    std::vector<std::string> log_selects(uint64_t wwn);

    // Environment of the daemon and tools on this node: the Linux back end, the state directory,
    // the identity file, VLK_ROOT.
    std::map<std::string, std::string> env() const;
    std::string dir;  // temporary: drive state, repository, event queue, root
    std::string root() const { return dir + "/root"; }
    std::string dump_dir() const { return root() + "/common/tmp/wuxo/"; }
    std::string system_conf() const { return dir + "/system.conf"; }

private:
    struct Drive;
    std::string target_;  // the loopback target's configfs directory
    std::map<int, std::unique_ptr<Drive>> drives_;
    std::map<uint64_t, std::vector<std::string>> log_selects_;
    std::mutex m_;
    vlk::sim::DriveFiles files_;
};

}  // namespace wuxo_kernel
