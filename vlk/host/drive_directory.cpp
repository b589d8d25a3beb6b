#include "drive_directory.h"

#include <algorithm>
#include <map>

namespace vlk::host {

std::vector<SystemDrive> assign_owners(std::vector<NodeDrive> seen)
{
    std::stable_sort(seen.begin(), seen.end(), [](const NodeDrive &a, const NodeDrive &b) {
        return a.node != b.node ? a.node < b.node : a.drive.sg_number < b.drive.sg_number;
    });
    std::vector<SystemDrive> out;
    std::map<uint64_t, size_t> index;  // WWN -> its place in `out`
    for (const NodeDrive &s : seen) {
        auto [at, is_new] = index.emplace(s.drive.wwn, out.size());
        if (is_new) {
            out.push_back(SystemDrive{s.drive, s.node, -1, -1});
            continue;
        }
        SystemDrive &d = out[at->second];
        if (s.node != d.primary && d.secondary < 0) {
            d.secondary = s.node;
            d.secondary_sg = s.drive.sg_number;
        }
    }
    return out;
}

bool LocalDriveDirectory::system_drives(const std::vector<LocalDrive> &seen,
                                        std::shared_ptr<const std::vector<SystemDrive>> *out, std::string *)
{
    std::vector<NodeDrive> mine;
    for (const LocalDrive &d : seen)
        mine.push_back(NodeDrive{node_, d});
    *out = std::make_shared<const std::vector<SystemDrive>>(assign_owners(std::move(mine)));
    return true;
}

}  // namespace vlk::host
