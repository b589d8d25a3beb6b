#include "drive_directory.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace vlk::host {

std::vector<SystemDrive> assign_owners(std::vector<NodeDrive> seen)
{
    auto before = [](const NodeDrive &a, const NodeDrive &b) {
        return a.node != b.node ? a.node < b.node : a.drive.sg_number < b.drive.sg_number;
    };
    // A node's own discovery comes in this order already: only the check is paid then.
    if (!std::is_sorted(seen.begin(), seen.end(), before))
        std::stable_sort(seen.begin(), seen.end(), before);
    std::vector<SystemDrive> out;
    std::unordered_map<uint64_t, size_t> index;  // WWN -> its place in `out`
    index.reserve(seen.size());
    out.reserve(seen.size());
    for (NodeDrive &s : seen) {
        auto [at, is_new] = index.emplace(s.drive.wwn, out.size());
        if (is_new) {
            out.push_back(SystemDrive{std::move(s.drive), s.node, -1, -1});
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
    // assign_owners' answer for a node alone, each drive copied once: in /dev/sgN order (which
    // discovery gives already), each drive owned through its lowest-numbered device.
    std::vector<const LocalDrive *> order;
    order.reserve(seen.size());
    for (const LocalDrive &d : seen)
        order.push_back(&d);
    auto by_number = [](const LocalDrive *a, const LocalDrive *b) { return a->sg_number < b->sg_number; };
    if (!std::is_sorted(order.begin(), order.end(), by_number))
        std::stable_sort(order.begin(), order.end(), by_number);
    auto owned = std::make_shared<std::vector<SystemDrive>>();
    owned->reserve(order.size());
    std::unordered_set<uint64_t> listed;
    listed.reserve(order.size());
    for (const LocalDrive *d : order)
        if (listed.insert(d->wwn).second)
            owned->push_back(SystemDrive{*d, node_, -1, -1});
    *out = std::move(owned);
    return true;
}

}  // namespace vlk::host
