#include "published_drives.h"

#include <cinttypes>
#include <cstdio>
#include <stdexcept>

#include "../sim/kv_line.h"
#include "etcd_drive_directory.h"

namespace vlk::host {

namespace {
const uint64_t MAX_NODE = 255;

bool parse_hex16(const std::string &text, uint64_t *out)
{
    try {
        *out = sim::parse_u64(text, "key", 16);
        return text.size() == 16;
    } catch (const std::runtime_error &) {
        return false;
    }
}
}  // namespace

std::string hex16(uint64_t v)
{
    char text[17];
    snprintf(text, sizeof(text), "%016" PRIx64, v);
    return text;
}

bool parse_drive_key(const std::string &rest, int *node, uint64_t *wwn, uint64_t *lease)
{
    size_t a = rest.find('/');
    size_t b = a == std::string::npos ? a : rest.find('/', a + 1);
    if (b == std::string::npos)
        return false;
    try {
        uint64_t n = sim::parse_u64(rest.substr(0, a), "node", 10);
        if (n > MAX_NODE)
            return false;
        *node = (int)n;
    } catch (const std::runtime_error &) {
        return false;
    }
    return parse_hex16(rest.substr(a + 1, b - a - 1), wwn) && parse_hex16(rest.substr(b + 1), lease);
}

bool PublishedDrives::key_of(const std::string &key, Key *out) const
{
    int node;
    uint64_t wwn, lease;
    if (key.compare(0, dir_.size(), dir_) != 0 || !parse_drive_key(key.substr(dir_.size()), &node, &wwn, &lease))
        return false;
    *out = Key{node, wwn, lease};
    return true;
}

void PublishedDrives::clear()
{
    drives_.clear();
}

void PublishedDrives::put(const mvccpb::KeyValue &kv)
{
    Key key;
    if (!key_of(kv.key(), &key))
        return;
    LocalDrive d;
    // A key on another lease than its name gives (or on none) outlives its publisher: not a drive
    // anyone sees now.
    if ((uint64_t)kv.lease() != std::get<2>(key) || kv.lease() == 0 || !parse_drive_record(kv.value(), &d)) {
        drives_.erase(key);
        return;
    }
    d.wwn = std::get<1>(key);
    drives_[key] = std::move(d);
}

void PublishedDrives::remove(const std::string &key)
{
    Key k;
    if (key_of(key, &k))
        drives_.erase(k);
}

std::vector<NodeDrive> PublishedDrives::other_nodes(int node) const
{
    std::vector<NodeDrive> out;
    out.reserve(drives_.size());
    for (const auto &[key, drive] : drives_)
        if (std::get<0>(key) != node)
            out.push_back(NodeDrive{std::get<0>(key), drive});
    return out;
}

std::map<uint64_t, LocalDrive> PublishedDrives::of_publisher(int node, uint64_t lease) const
{
    std::map<uint64_t, LocalDrive> out;
    for (auto it = drives_.lower_bound(Key{node, 0, 0}); it != drives_.end() && std::get<0>(it->first) == node; ++it)
        if (std::get<2>(it->first) == lease)
            out[std::get<1>(it->first)] = it->second;
    return out;
}

}  // namespace vlk::host
