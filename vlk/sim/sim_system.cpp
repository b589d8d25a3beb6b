#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "file_util.h"
#include "sim_pieces.h"

namespace vlk::sim {

IndexedDescription::IndexedDescription(SystemDescription sd) : SystemDescription(std::move(sd))
{
    by_wwn_.reserve(drives.size());
    for (size_t i = 0; i < drives.size(); i++)
        by_wwn_.emplace(drives[i].wwn, i);  // keeps the first of a WWN
}

const DriveDesc *IndexedDescription::drive(uint64_t wwn) const
{
    auto it = by_wwn_.find(wwn);
    return it == by_wwn_.end() ? nullptr : &drives[it->second];
}

SimSystem::SimSystem(std::string dir, int node) : dir_(std::move(dir)), node_(node)
{
    try {
        if (!dir_.empty())
            make_dirs(dir_ + "/run");
    } catch (const std::exception &) {
        // reported by the first operation that needs the directory
    }
    if (!dir_.empty())
        watch_ = std::make_unique<ChangeWatch>(dir_, "system.conf");
}

std::shared_ptr<const IndexedDescription> SimSystem::description()
{
    if (dir_.empty())
        throw std::runtime_error("VLK_SIM_DIR is not set: no simulated system to talk to");
    std::lock_guard<std::mutex> g(m_);
    if (desc_ && !watch_->may_have_changed())
        return desc_;
    std::string path = dir_ + "/system.conf";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        desc_.reset();  // every call fails until the description is back
        throw std::runtime_error("no simulated system at " + path + ": " + strerror(errno));
    }
    if (!desc_ || st.st_size != size_ || st.st_ino != ino_ || st.st_mtim.tv_sec != mtime_.tv_sec ||
        st.st_mtim.tv_nsec != mtime_.tv_nsec) {
        desc_.reset();  // a bad description fails every call until it is mended
        desc_ = std::make_shared<const IndexedDescription>(SystemDescription::parse(read_file(path)));
        size_ = st.st_size;
        ino_ = st.st_ino;
        mtime_ = st.st_mtim;
    }
    return desc_;
}

}  // namespace vlk::sim
