/*
 * Opens and caches each drive's state and trace files, and the generated history blocks, in two
 * small most-recently-used lists guarded by one mutex. A cached handle whose state file was
 * unlinked is dropped and its files opened again, so clearing a drive directory takes effect on
 * the next command. Eviction only removes a handle from the list; the shared_ptr keeps its
 * descriptors open until the last command using it ends.
 */
#include "drive_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "drive.h"
#include "file_util.h"

namespace vlk::sim {

// Creates the file if needed; when the directory itself is missing, creates it and retries once.
static int open_in(const std::string &dir, const std::string &path, int flags)
{
    int fd = open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT) {
        make_dirs(dir);
        fd = open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd < 0)
        throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
    return fd;
}

DriveHandle::DriveHandle(const std::string &sim_dir, uint64_t wwn)
{
    std::string dir = drive_dir(sim_dir, wwn);
    state_fd = open_in(dir, dir + "/state", O_RDWR);
    // The destructor does not run when the constructor throws, so state_fd is closed here before
    // rethrowing.
    try {
        trace_fd = open_in(dir, dir + "/trace", O_WRONLY | O_APPEND);
    } catch (...) {
        close(state_fd);
        throw;
    }
}

DriveHandle::~DriveHandle()
{
    close(state_fd);
    close(trace_fd);
}

bool DriveHandle::removed() const
{
    struct stat st;
    // A link count of 0 means the file was unlinked while still open.
    return fstat(state_fd, &st) != 0 || st.st_nlink == 0;
}

std::shared_ptr<DriveHandle> DriveFiles::open(const std::string &sim_dir, uint64_t wwn)
{
    std::string key = drive_dir(sim_dir, wwn);
    std::lock_guard<std::mutex> g(m_);
    for (auto it = drives_.begin(); it != drives_.end(); ++it) {
        if (it->first != key)
            continue;
        if (it->second->removed()) {
            drives_.erase(it);
            break;
        }
        // A hit moves to the front, keeping the list in recency order.
        drives_.splice(drives_.begin(), drives_, it);
        return drives_.front().second;
    }
    // Opened while m_ is held, so two threads never open the same drive twice.
    drives_.emplace_front(key, std::make_shared<DriveHandle>(sim_dir, wwn));
    if (drives_.size() > KEPT_DRIVES)
        drives_.pop_back();  // closed once no command uses it
    return drives_.front().second;
}

std::shared_ptr<const HistoryBlock> DriveFiles::history(uint64_t seed)
{
    std::lock_guard<std::mutex> g(m_);
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
        if ((*it)->seed() == seed) {
            blocks_.splice(blocks_.begin(), blocks_, it);
            return blocks_.front();
        }
    }
    // Built under m_ as well, so a seed's block is made once while it stays cached.
    blocks_.push_front(std::make_shared<const HistoryBlock>(seed));
    if (blocks_.size() > KEPT_BLOCKS)
        blocks_.pop_back();
    return blocks_.front();
}

}  // namespace vlk::sim
