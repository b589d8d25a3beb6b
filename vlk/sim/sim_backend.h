// The embedded default back end: a simulated storage system described by files in $VLK_SIM_DIR.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "../backend.h"
#include "../repo/sqlite_repository.h"
#include "description.h"
#include "events.h"
#include "faults.h"

namespace vlk::sim {

class SimBackend : public Backend {
public:
    SimBackend(std::string sim_dir, int node);

    bool open_device() override;
    int attach_system_manager() override;
    int node_info(cinfo_t *ci) override;
    int management_call(mcall_t **req) override;
    status_t drive_command(const disk_t *pd, docdb_t *dc) override;
    void wait_master() override;
    int service_fault(const char *op) override;
    Repository &repository() override { return *repo_; }
    EventSource &events() override { return *events_; }

    // The description as it stands now (read again when system.conf changed); throws on a bad one.
    std::shared_ptr<const SystemDescription> description();

private:
    std::optional<Fault> take_fault(const std::string &op, std::optional<uint64_t> wwn = std::nullopt);
    // The code a fault on `op` returns (its own, or `usual`), 0 when none fires.
    int fault_code(const char *op, int usual);
    int fail(mcall_t *req, const std::string &text);
    int show_drives(mcall_t **req, const SystemDescription &sd);

    std::string dir_;
    int node_;
    std::mutex desc_mutex_;
    std::shared_ptr<const SystemDescription> desc_;
    long long desc_size_ = -1;
    unsigned long long desc_ino_ = 0;
    struct timespec desc_mtime_ {};
    FaultBook faults_;
    std::unique_ptr<SqliteRepository> repo_;
    std::unique_ptr<SimEvents> events_;
};

// Fills a disk-show drive record from its description.
void fill_disk_record(const DriveDesc &d, disk_t *out);

}  // namespace vlk::sim
