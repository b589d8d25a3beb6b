// A faked Linux node for the SCSI generic back end: umockdev's testbed holds a sysfs tree with
// SCSI disks and their /dev/sgN nodes, and answers SG_IO on them with the simulated drive model
// (the same error-history state machine and Application Client page as the simulated system).
// The processes started with `env()` (the real daemon, sg3-utils) run under umockdev's preload and
// see only these devices.
#pragma once

#include "sense_data.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/description.h"
#include "sim/drive_files.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace wuxo_sg {

// The umockdev preload library the faked processes need; empty when it is not installed.
std::string umockdev_preload();
// LD_PRELOAD for a faked process: the sanitizer runtime first when this build has one.
std::string preload_for(bool sanitized_child);

using SenseFormat = wuxo_test::SenseFormat;

// How a faked drive departs from the plain model; changed while the daemon runs.
struct Quirks {
    SenseFormat sense = SenseFormat::Fixed;
    // Sense length claimed in sb_len_wr, 0 for the length actually written.
    uint8_t claimed_sense_len = 0;
    // Data reads of the error history answered with CHECK CONDITION of these codes.
    std::optional<std::array<uint8_t, 3>> check_on_read;
    // Data reads of the error history end with this host status (the adapter's DID_* code).
    std::optional<uint16_t> host_status_on_read;
    // The data read at this buffer offset transfers only `short_len` bytes (the rest as residual).
    std::optional<uint32_t> short_read_at;
    uint32_t short_len = 0;
    // From this many data reads on, every command fails as on a device that went away (ENODEV).
    std::optional<uint32_t> vanish_after_reads;
    // Commands answered UNIT ATTENTION (06/29/00, a reset) before they run, `attentions` times
    // each: the snapshot, and the data read at this buffer offset.
    bool attention_on_snapshot = false;
    std::optional<uint32_t> attention_on_read_at;
    int attentions = 1;
    // The data read at this buffer offset runs and moves its data, and is answered CHECK CONDITION
    // with RECOVERED ERROR (01/17/01, recovered data with retries).
    std::optional<uint32_t> recovered_on_read_at;
    // The data read at this buffer offset, once run, is answered only when the test lets it go
    // (FakeNode::wait_held, FakeNode::let_go): the test changes the node in between.
    std::optional<uint32_t> hold_after_read_at;
};

struct FakeDrive {
    vlk::sim::DriveDesc desc;
    std::string scsi_type = "0";  // 0 disk, 13 enclosure
    bool serial_page = true;       // vpd_pg80 present
    bool wwn_in_vpd83 = true;      // else only the wwid attribute names it
    bool wwn_known = true;         // false: neither
    std::optional<int> enclosure_slot;  // the slot of the node's one enclosure that holds it
    // The drive comes holding an error-history snapshot of node 0's (a pull elsewhere that never
    // cleared it): it answers data reads at once.
    bool snapshot_held = false;
};

class FakeNode {
public:
    FakeNode();
    ~FakeNode();
    FakeNode(const FakeNode &) = delete;
    FakeNode &operator=(const FakeNode &) = delete;

    // Adds a disk as /dev/sg<n> (SCSI device 0:0:<n>:0); returns its devnode.
    std::string add(int n, const FakeDrive &d);
    void set_quirks(int n, const Quirks &q);
    // Takes /dev/sg<n> and its SCSI device away, as a pulled drive, with the uevent of it. A file
    // still open on the drive gets ENODEV.
    void remove(int n);
    // Another drive in the same slot: /dev/sg<n>'s drive taken away, then `d` added at the same
    // number and SCSI address, each with its uevent.
    void replace(int n, const FakeDrive &d);
    // Sets the state attribute of /dev/sg<n>'s SCSI device as the kernel does: without a uevent.
    void set_state(int n, const std::string &state);
    // Waits until /dev/sg<n>'s drive holds a read (Quirks::hold_after_read_at); false after 30 s.
    bool wait_held(int n);
    // Lets the held read be answered.
    void let_go(int n);
    // Data reads of the error history the drive has answered so far.
    uint32_t data_reads(int n);
    // Times /dev/sg<n> was opened.
    uint32_t opens(int n);
    // The data of the last command that sent the drive data (a LOG SELECT parameter list).
    std::string last_data_out(int n);
    // The commands the drive received, one line each (the simulated drive's trace).
    std::string trace(uint64_t wwn) const;
    std::string acl_page(uint64_t wwn) const;
    // The error history of a drive as the model holds it.
    static std::string history(const vlk::sim::DriveDesc &d);

    // Environment of a faked process: preload, the sim state directory, the identity file, VLK_ROOT.
    std::map<std::string, std::string> env(bool sanitized_child = true) const;
    std::string dir;        // temporary: drive state, repository, event queue, root
    std::string umockdev_dir;  // this node's testbed: several nodes in one test each have their own
    std::string root() const { return dir + "/root"; }
    std::string dump_dir() const { return root() + "/common/tmp/wuxo/"; }
    std::string system_conf() const { return dir + "/system.conf"; }

    struct Device;  // one drive at a /dev/sgN (fake_device.h)
    struct SgNode;  // one /dev/sgN and its handler

private:
    // The enclosure's component device for a slot, made with the enclosure on first use.
    std::string enclosure_component(int slot);
    // /dev/sg<n> with its handler, made on first use.
    SgNode &sg_node(int n);
    SgNode &existing(int n);
    // Puts `d` at /dev/sg<n>: its sysfs devices, whose "add" uevents announce it.
    void put(int n, const FakeDrive &d);
    // Takes /dev/sg<n>'s drive away, with its "remove" uevent.
    void take_away(int n);
    UMockdevTestbed *tb_ = nullptr;
    std::string enclosure_;
    std::map<int, std::unique_ptr<SgNode>> nodes_;
    std::vector<std::unique_ptr<Device>> devices_;  // every drive ever put, for files still open on it
    vlk::sim::DriveFiles files_;
};

}  // namespace wuxo_sg
