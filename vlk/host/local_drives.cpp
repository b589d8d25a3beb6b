/*
 * Keeps the node's last discovery as a shared, read-only list that callers may hold while a later
 * discovery replaces it, with indexes by WWN and by /dev/sgN number rebuilt only when a discovery
 * changes the places. refresh_shared is the one method that discovers; the queries read the last
 * list under the mutex, and some call it first when nothing was discovered yet or a WWN is
 * unknown. The generation counter and the enclosure map, built when first asked for, let callers
 * tell when the list moved and reuse work until the next discovery.
 */
#include <cstdio>

#include "host_pieces.h"

namespace vlk::host {

bool same_place(const LocalDrive &a, const LocalDrive &b)
{
    return a.wwn == b.wwn && a.devnode == b.devnode && a.hctl == b.hctl;
}

namespace {
// Order counts: the same drives listed in another order count as moved and bump the generation.
bool same_places(const std::vector<LocalDrive> &a, const std::vector<LocalDrive> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (!same_place(a[i], b[i]))
            return false;
    return true;
}
}  // namespace

void LocalDrives::index_drives()
{
    by_wwn_.clear();
    by_sg_.clear();
    const std::vector<LocalDrive> &all = *drives_;
    by_wwn_.reserve(all.size());
    by_sg_.reserve(all.size());
    // Discovery gives the drives in /dev/sgN order: the first device of a WWN is its lowest.
    for (size_t i = 0; i < all.size(); i++) {
        // emplace keeps the first entry of a repeated key, so a WWN seen through sg2 and sg5 maps
        // to sg2's entry.
        by_wwn_.emplace(all[i].wwn, i);
        by_sg_.emplace(all[i].sg_number, i);
    }
}

std::vector<LocalDrive> LocalDrives::refresh() { return *refresh_shared(); }

std::shared_ptr<const std::vector<LocalDrive>> LocalDrives::refresh_shared()
{
    // Discovery runs outside the lock, so a slow udev scan does not hold up lookups.
    Discovery found = discover_();
    std::lock_guard<std::mutex> g(m_);
    std::set<std::string> now;
    for (const std::string &line : found.skipped) {
        now.insert(line);
        // reported_ becomes this round's set, so a disk that stops being skipped and is later
        // skipped again is reported again.
        if (!reported_.count(line)) {
            fflush(stdout);
            fprintf(stderr, "vlk: skipping drive %s\n", line.c_str());
            fflush(stderr);
        }
    }
    reported_ = now;
    // On the first discovery an empty list that finds no drives leaves the generation at 0, but
    // the index is still built because discovered_ was false.
    bool moved = !same_places(*drives_, found.drives);
    if (moved)
        generation_++;
    drives_ = std::make_shared<const std::vector<LocalDrive>>(std::move(found.drives));
    // Drives at the same places keep their places in the list: only a change needs a new index.
    if (moved || !discovered_)
        index_drives();
    discovered_ = true;
    cages_.reset();  // an enclosure's revision may have changed without any drive moving
    return drives_;
}

std::optional<LocalDrive> LocalDrives::find(uint64_t wwn)
{
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = by_wwn_.find(wwn);
        if (it != by_wwn_.end())
            return (*drives_)[it->second];
    }
    // refresh_shared takes m_ itself, so the first lock is released before it; a WWN still unknown
    // after that one discovery gives nullopt.
    refresh();
    std::lock_guard<std::mutex> g(m_);
    auto it = by_wwn_.find(wwn);
    if (it != by_wwn_.end())
        return (*drives_)[it->second];
    return std::nullopt;
}

bool LocalDrives::sees(uint64_t wwn)
{
    {
        std::lock_guard<std::mutex> g(m_);
        if (by_wwn_.count(wwn))
            return true;
    }
    return find(wwn).has_value();
}

bool LocalDrives::still_at(const LocalDrive &d)
{
    std::lock_guard<std::mutex> g(m_);
    auto it = by_sg_.find(d.sg_number);
    // A different drive now at the same /dev/sgN fails same_place, so this answers false.
    return it != by_sg_.end() && same_place((*drives_)[it->second], d);
}

std::shared_ptr<const std::vector<LocalDrive>> LocalDrives::last_seen()
{
    bool discovered;
    {
        std::lock_guard<std::mutex> g(m_);
        discovered = discovered_;
    }
    if (!discovered)
        return refresh_shared();
    std::lock_guard<std::mutex> g(m_);
    return drives_;
}

std::shared_ptr<const LocalDrives::Cages> LocalDrives::cages()
{
    bool discovered;
    {
        std::lock_guard<std::mutex> g(m_);
        discovered = discovered_;
    }
    if (!discovered)
        refresh();
    std::lock_guard<std::mutex> g(m_);
    // A later drive of the same enclosure overwrites the revision an earlier one gave.
    if (!cages_) {
        auto made = std::make_shared<Cages>();
        for (const LocalDrive &d : *drives_)
            if (d.in_enclosure)
                (*made)[d.cage] = d.cage_fw;
        cages_ = std::move(made);
    }
    return cages_;
}

uint64_t LocalDrives::generation()
{
    std::lock_guard<std::mutex> g(m_);
    return generation_;
}

}  // namespace vlk::host
