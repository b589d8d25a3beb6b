// The embedded default pieces of the platform: a simulated storage system described by files in
// $VLK_SIM_DIR (see docs/simulated-system.md). Each piece is usable alone; they share the
// description through SimSystem.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "../drive_transport.h"
#include "../mastership.h"
#include "../system_manager.h"
#include "change_watch.h"
#include "description.h"
#include "drive_files.h"

namespace vlk::sim {

// A description as read, with its drives found by WWN (the first drive of a WWN, as a search from
// the front finds it).
struct IndexedDescription : SystemDescription {
    explicit IndexedDescription(SystemDescription sd);
    const DriveDesc *drive(uint64_t wwn) const;

private:
    std::unordered_map<uint64_t, size_t> by_wwn_;
};

// The system's directory, this process's node and the description, read again when it changes.
class SimSystem {
public:
    SimSystem(std::string dir, int node);
    const std::string &dir() const { return dir_; }
    int node() const { return node_; }
    // The description as it stands now; throws on a missing or bad one. A change to system.conf
    // is seen by the first call that starts after the change was made (see ChangeWatch).
    std::shared_ptr<const IndexedDescription> description();

private:
    std::string dir_;
    int node_;
    std::mutex m_;
    std::unique_ptr<ChangeWatch> watch_;
    std::shared_ptr<const IndexedDescription> desc_;
    long long size_ = -1;
    unsigned long long ino_ = 0;
    struct timespec mtime_ {};
};

// Management calls and start-up services answered from the description.
class SimSystemManager : public SystemManager {
public:
    explicit SimSystemManager(std::shared_ptr<SimSystem> sys) : sys_(std::move(sys)) {}
    bool open_device() override;
    int attach() override;
    int node_info(cinfo_t *ci) override;
    int management_call(mcall_t **req) override;

private:
    int show_drives(mcall_t **req, const SystemDescription &sd);
    std::shared_ptr<SimSystem> sys_;
};

// Commands to the simulated drives of the description.
class SimDrives : public DriveTransport {
public:
    explicit SimDrives(std::shared_ptr<SimSystem> sys) : sys_(std::move(sys)) {}
    status_t drive_command(const disk_t *pd, docdb_t *dc) override;
    void note_answered_elsewhere(const disk_t *pd, const docdb_t *dc) override;

private:
    std::shared_ptr<SimSystem> sys_;
    DriveFiles files_;
};

// The description's `master` node.
class SimMastership : public Mastership {
public:
    explicit SimMastership(std::shared_ptr<SimSystem> sys) : sys_(std::move(sys)) {}
    void wait_until_master() override;
    int master_node() override;
    int this_node() override { return sys_->node(); }

private:
    std::shared_ptr<SimSystem> sys_;
};

// Fills a disk-show drive record from its description.
void fill_disk_record(const DriveDesc &d, disk_t *out);

}  // namespace vlk::sim
