#include <cstdio>

#include "host_pieces.h"

namespace vlk::host {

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

}  // namespace vlk::host
