#include <cstdio>

#include "host_pieces.h"

namespace vlk::host {

bool same_place(const LocalDrive &a, const LocalDrive &b)
{
    return a.wwn == b.wwn && a.devnode == b.devnode && a.hctl == b.hctl;
}

namespace {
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

std::vector<LocalDrive> LocalDrives::refresh()
{
    Discovery found = discover_();
    std::lock_guard<std::mutex> g(m_);
    std::set<std::string> now;
    for (const std::string &line : found.skipped) {
        now.insert(line);
        if (!reported_.count(line)) {
            fflush(stdout);
            fprintf(stderr, "vlk: skipping drive %s\n", line.c_str());
            fflush(stderr);
        }
    }
    reported_ = now;
    if (!same_places(drives_, found.drives))
        generation_++;
    drives_ = found.drives;
    return drives_;
}

std::optional<LocalDrive> LocalDrives::find(uint64_t wwn)
{
    {
        std::lock_guard<std::mutex> g(m_);
        for (const LocalDrive &d : drives_)
            if (d.wwn == wwn)
                return d;
    }
    for (const LocalDrive &d : refresh())
        if (d.wwn == wwn)
            return d;
    return std::nullopt;
}

std::vector<LocalDrive> LocalDrives::last_seen()
{
    std::lock_guard<std::mutex> g(m_);
    return drives_;
}

uint64_t LocalDrives::generation()
{
    std::lock_guard<std::mutex> g(m_);
    return generation_;
}

}  // namespace vlk::host
