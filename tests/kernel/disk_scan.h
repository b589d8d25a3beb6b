// The SBC commands the kernel's disk scan and udev send to a new disk, answered for a disk of
// `blocks` 512-byte blocks that reads as zeros; the drive model answers everything else.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/drive.h"

namespace wuxo_kernel {

const uint32_t BLOCK_SIZE = 512;

// The answer to a scan command (TEST UNIT READY, READ CAPACITY(10) and (16), MODE SENSE(6) and
// (10), READ(6), (10) and (16), SYNCHRONIZE CACHE(10)), or nothing for any other command.
std::optional<vlk::sim::ScsiOutcome> answer_disk_scan(const uint8_t *cdb, uint8_t *buf, uint32_t buflen,
                                                      uint64_t blocks);

}  // namespace wuxo_kernel
