/*
 * Gives each WWN its own mutex, made on first request and never freed, and returns it locked; the
 * table's mutex guards only the lookup.
 */
#include "drive_lock.h"

#include <memory>
#include <unordered_map>

std::unique_lock<std::mutex> lock_drive(vlk_u64 wwn)
{
    static std::mutex table_mutex;
    static std::unordered_map<vlk_u64, std::unique_ptr<std::mutex>> locks;
    std::mutex *m;
    {
        std::lock_guard<std::mutex> g(table_mutex);
        auto &slot = locks[wwn];
        if (!slot)
            slot = std::make_unique<std::mutex>();
        m = slot.get();
    }
    return std::unique_lock<std::mutex>(*m);
}
