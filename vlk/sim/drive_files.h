// What a process keeps open of the simulated drives it commands, between commands: each drive's
// state file (locked for one command at a time, across processes) and trace (appended to), and
// the drives' history blocks. A few drives are kept, the most recently used.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "description.h"

namespace vlk::sim {

// One drive's open files.
class DriveHandle {
public:
    DriveHandle(const std::string &sim_dir, uint64_t wwn);  // throws when they cannot be opened
    ~DriveHandle();
    DriveHandle(const DriveHandle &) = delete;
    DriveHandle &operator=(const DriveHandle &) = delete;
    // The drive's state file was removed since it was opened (its directory cleared).
    bool removed() const;

    std::mutex threads;  // one command at a time among this process's threads; flock between processes
    int state_fd = -1;
    int trace_fd = -1;
};

class DriveFiles {
public:
    // The drive's files, opened again when they were removed since they were opened.
    std::shared_ptr<DriveHandle> open(const std::string &sim_dir, uint64_t wwn);
    // The history block of a seed, made on first use.
    std::shared_ptr<const HistoryBlock> history(uint64_t seed);

private:
    static const size_t KEPT_DRIVES = 16;
    static const size_t KEPT_BLOCKS = 4;
    std::mutex m_;
    std::list<std::pair<std::string, std::shared_ptr<DriveHandle>>> drives_;  // most recent first
    std::list<std::shared_ptr<const HistoryBlock>> blocks_;                  // most recent first
};

}  // namespace vlk::sim
