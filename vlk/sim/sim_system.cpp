#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "file_util.h"
#include "sim_pieces.h"

namespace vlk::sim {

SimSystem::SimSystem(std::string dir, int node) : dir_(std::move(dir)), node_(node)
{
    try {
        if (!dir_.empty())
            make_dirs(dir_ + "/run");
    } catch (const std::exception &) {
        // reported by the first operation that needs the directory
    }
}

std::shared_ptr<const SystemDescription> SimSystem::description()
{
    if (dir_.empty())
        throw std::runtime_error("VLK_SIM_DIR is not set: no simulated system to talk to");
    std::string path = dir_ + "/system.conf";
    std::lock_guard<std::mutex> g(m_);
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw std::runtime_error("no simulated system at " + path + ": " + strerror(errno));
    if (!desc_ || st.st_size != size_ || st.st_ino != ino_ || st.st_mtim.tv_sec != mtime_.tv_sec ||
        st.st_mtim.tv_nsec != mtime_.tv_nsec) {
        desc_ = std::make_shared<const SystemDescription>(SystemDescription::parse(read_file(path)));
        size_ = st.st_size;
        ino_ = st.st_ino;
        mtime_ = st.st_mtim;
    }
    return desc_;
}

}  // namespace vlk::sim
