/*
 * Parses the etcd keys under the drive directory into node, WWN and lease, and keeps three layers
 * in step as put, remove and set_own change them: the counted records (published_, own_), each
 * drive's views by node and device (views_), and each drive's owners (owned_, found through
 * placed_). Every change to a drive's views ends in reassign for that WWN, which also drops the
 * cached answer so system_drives rebuilds it. Views point into published_ and own_ records, so a
 * view is dropped before its record is erased. clear keeps only this node's own drives, ready for
 * a fresh read of the prefix.
 */
#include "published_drives.h"

#include <cinttypes>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "../sim/kv_line.h"
#include "etcd_drive_directory.h"

namespace vlk::host {

namespace {
const uint64_t MAX_NODE = 255;

// Exactly 16 digits are required: "ff" parses as hex but is refused.
bool parse_hex16(const std::string &text, uint64_t *out)
{
    try {
        *out = sim::parse_u64(text, "key", 16);
        return text.size() == 16;
    } catch (const std::runtime_error &) {
        return false;
    }
}

bool same_drive(const LocalDrive &a, const LocalDrive &b)
{
    return a.devnode == b.devnode && a.hctl == b.hctl && a.wwn == b.wwn && same_record(a, b);
}
}  // namespace

// Pads to 16 lowercase hex digits, e.g. 255 gives "00000000000000ff", the form parse_hex16
// accepts.
std::string hex16(uint64_t v)
{
    char text[17];
    snprintf(text, sizeof(text), "%016" PRIx64, v);
    return text;
}

// "2/000000000000000a/0000000000000007" gives node 2, WWN 10 and lease 7; a missing slash or a
// node above MAX_NODE fails.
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

bool PublishedDrives::relay_key_of(const std::string &key, std::pair<int, uint64_t> *out) const
{
    const std::string relay = dir_ + "relay/";
    if (key.compare(0, relay.size(), relay) != 0)
        return false;
    std::string rest = key.substr(relay.size());
    size_t slash = rest.find('/');
    // Accepts only an all-digit, non-empty node part before the slash.
    if (slash == std::string::npos || slash == 0 || rest.find_first_not_of("0123456789") != slash)
        return false;
    try {
        uint64_t node = sim::parse_u64(rest.substr(0, slash), "node", 10);
        uint64_t lease;
        if (node > MAX_NODE || !parse_hex16(rest.substr(slash + 1), &lease))
            return false;
        *out = {(int)node, lease};
        return true;
    } catch (const std::runtime_error &) {
        return false;
    }
}

void PublishedDrives::clear()
{
    relays_.clear();
    published_.clear();
    views_.clear();
    placed_.clear();
    owned_.clear();
    answer_.reset();
    // All own views go in before any reassign, so each WWN's owners are chosen from every device
    // this node sees it through.
    for (const auto &[at, drive] : own_)
        add_view(at.first, View{own_node_, at.second, 0}, &drive);
    for (const auto &[at, drive] : own_)
        reassign(at.first);
}

void PublishedDrives::put(const mvccpb::KeyValue &kv)
{
    std::pair<int, uint64_t> relay;
    // An address under a name whose lease does not match, or with an empty value, removes the one
    // held before.
    if (relay_key_of(kv.key(), &relay)) {
        // As a drive's key: only while its publisher's lease holds it.
        if ((uint64_t)kv.lease() == relay.second && kv.lease() != 0 && !kv.value().empty())
            relays_[relay] = kv.value();
        else
            relays_.erase(relay);
        return;
    }
    Key key;
    if (!key_of(kv.key(), &key))
        return;
    auto [node, wwn, lease] = key;
    // This node's keys stay in published_ for of_publisher but give no view.
    bool others = node != own_node_;  // this node's own drives are what it sees, not its keys
    auto held = published_.find(key);
    // The old view is keyed by the old /dev/sgN, which the new value may change, so it is dropped
    // first.
    if (held != published_.end() && others)
        drop_view(wwn, View{node, held->second.sg_number, lease});
    LocalDrive d;
    // A key on another lease than its name gives (or on none) outlives its publisher: not a drive
    // anyone sees now.
    if ((uint64_t)kv.lease() != lease || kv.lease() == 0 || !parse_drive_record(kv.value(), &d)) {
        if (held != published_.end())
            published_.erase(held);
    } else {
        d.wwn = wwn;
        if (held == published_.end())
            held = published_.emplace(key, std::move(d)).first;
        else
            held->second = std::move(d);
        if (others)
            add_view(wwn, View{node, held->second.sg_number, lease}, &held->second);
    }
    // Runs even when the key stopped counting, so the drive's owners lose that node.
    if (others)
        reassign(wwn);
}

void PublishedDrives::remove(const std::string &key)
{
    std::pair<int, uint64_t> relay;
    if (relay_key_of(key, &relay)) {
        relays_.erase(relay);
        return;
    }
    Key k;
    if (!key_of(key, &k))
        return;
    auto held = published_.find(k);
    if (held == published_.end())
        return;
    auto [node, wwn, lease] = k;
    if (node != own_node_) {
        drop_view(wwn, View{node, held->second.sg_number, lease});
        reassign(wwn);
    }
    published_.erase(held);
}

// An entry kept by same_drive keeps its record and view; a changed one, e.g. a new revision at the
// same /dev/sgN, is dropped and added again, and only the touched WWNs are reassigned.
void PublishedDrives::set_own(const std::vector<LocalDrive> &seen)
{
    std::map<std::pair<uint64_t, int>, const LocalDrive *> now;
    for (const LocalDrive &d : seen)
        now.emplace(std::make_pair(d.wwn, d.sg_number), &d);
    std::set<uint64_t> touched;
    for (auto it = own_.begin(); it != own_.end();) {
        auto still = now.find(it->first);
        if (still != now.end() && same_drive(*still->second, it->second)) {
            now.erase(still);
            ++it;
            continue;
        }
        drop_view(it->first.first, View{own_node_, it->first.second, 0});
        touched.insert(it->first.first);
        it = own_.erase(it);
    }
    for (const auto &[at, drive] : now) {
        // The view points at own_'s copy, not at `seen`.
        const LocalDrive &kept = own_.emplace(at, *drive).first->second;
        add_view(at.first, View{own_node_, at.second, 0}, &kept);
        touched.insert(at.first);
    }
    for (uint64_t wwn : touched)
        reassign(wwn);
}

std::map<uint64_t, LocalDrive> PublishedDrives::of_publisher(uint64_t lease) const
{
    std::map<uint64_t, LocalDrive> out;
    // Key orders by node first, so the scan starts at this node's first key and stops at the next
    // node's.
    for (auto it = published_.lower_bound(Key{own_node_, 0, 0});
         it != published_.end() && std::get<0>(it->first) == own_node_; ++it)
        if (std::get<2>(it->first) == lease)
            out[std::get<1>(it->first)] = it->second;
    return out;
}

std::string PublishedDrives::relay_address(int node) const
{
    // Of several leases of one node, the lowest lease's address is used.
    auto it = relays_.lower_bound({node, 0});
    return it != relays_.end() && it->first.first == node ? it->second : "";
}

std::string PublishedDrives::relay_of_publisher(uint64_t lease) const
{
    auto it = relays_.find({own_node_, lease});
    return it == relays_.end() ? "" : it->second;
}

std::vector<std::pair<int, std::string>> PublishedDrives::serving(uint64_t wwn) const
{
    std::vector<std::pair<int, std::string>> out;
    auto views = views_.find(wwn);
    if (views == views_.end())
        return out;
    // Node 1 through sg2 and sg4 plus node 3 give [(1, its relay), (3, its relay)].
    for (const auto &[v, drive] : views->second)  // ordered by node
        if (out.empty() || out.back().first != std::get<0>(v))
            out.emplace_back(std::get<0>(v), relay_address(std::get<0>(v)));
    return out;
}

void PublishedDrives::add_view(uint64_t wwn, const View &v, const LocalDrive *d)
{
    views_[wwn][v] = d;
}

void PublishedDrives::drop_view(uint64_t wwn, const View &v)
{
    auto found = views_.find(wwn);
    if (found == views_.end())
        return;
    found->second.erase(v);
    if (found->second.empty())
        views_.erase(found);
}

// The drive's owners from its views, as assign_owners gives them: the primary is the lowest node
// (through its lowest device), the secondary the next node.
void PublishedDrives::reassign(uint64_t wwn)
{
    // Reset first, so a drive whose last view went also changes the answer.
    answer_.reset();
    auto placed = placed_.find(wwn);
    if (placed != placed_.end()) {
        owned_.erase(placed->second);
        placed_.erase(placed);
    }
    auto views = views_.find(wwn);
    if (views == views_.end())
        return;
    auto first = views->second.begin();
    // Views (0, sg4), (0, sg6) and (2, sg1) give primary 0 through sg4 and secondary 2 through
    // sg1; when one node holds every view, the secondary stays -1.
    Owned o{first->second, std::get<0>(first->first), -1, -1};
    for (const auto &[v, drive] : views->second) {
        if (std::get<0>(v) != o.primary) {
            o.secondary = std::get<0>(v);
            o.secondary_sg = std::get<1>(v);
            break;
        }
    }
    Place at{o.primary, std::get<1>(first->first), wwn};
    owned_[at] = o;
    placed_[wwn] = at;
}

std::shared_ptr<const std::vector<SystemDrive>> PublishedDrives::system_drives()
{
    // Built once and shared until reassign or clear resets it; a caller keeps its older vector
    // through its own pointer.
    if (!answer_) {
        auto all = std::make_shared<std::vector<SystemDrive>>();
        all->reserve(owned_.size());
        for (const auto &[at, o] : owned_)
            all->push_back(SystemDrive{*o.drive, o.primary, o.secondary, o.secondary_sg});
        answer_ = std::move(all);
    }
    return answer_;
}

}  // namespace vlk::host
