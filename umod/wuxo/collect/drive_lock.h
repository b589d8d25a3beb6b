// Serialises the record read, stale-dump removal, pull and record update of one drive between
// the daemon's two threads.
#pragma once

#include <mutex>

#include "vlk_types.h"

std::unique_lock<std::mutex> lock_drive(vlk_u64 wwn);
