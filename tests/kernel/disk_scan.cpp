/*
 * Answers the SCSI commands a kernel sends while scanning a disk: unit ready, both READ CAPACITY
 * forms, MODE SENSE for the caching page, SYNCHRONIZE CACHE and reads of 6, 10 and 16 bytes. Each
 * reply is cut to the smaller of the allocation length and the buffer, and reads return zeros
 * within the disk's block count. For any other opcode answer_disk_scan returns no outcome and
 * leaves the command to its caller.
 */
#include "disk_scan.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/drive_outcome.h"

namespace wuxo_kernel {

using vlk::sim::be16;
using vlk::sim::good;
using vlk::sim::illegal;
using vlk::sim::ScsiOutcome;

namespace {
const uint8_t OP_TEST_UNIT_READY = 0x00;
const uint8_t OP_READ_6 = 0x08;
const uint8_t OP_MODE_SENSE_6 = 0x1A;
const uint8_t OP_READ_CAPACITY_10 = 0x25;
const uint8_t OP_READ_10 = 0x28;
const uint8_t OP_SYNCHRONIZE_CACHE_10 = 0x35;
const uint8_t OP_MODE_SENSE_10 = 0x5A;
const uint8_t OP_READ_16 = 0x88;
const uint8_t OP_SERVICE_ACTION_IN_16 = 0x9E;
const uint8_t SA_READ_CAPACITY_16 = 0x10;
const uint8_t PAGE_CACHING = 0x08;
const uint8_t PAGE_ALL = 0x3F;

uint32_t be32(const uint8_t *p) { return ((uint32_t)be16(p) << 16) | be16(p + 2); }
uint64_t be64(const uint8_t *p) { return ((uint64_t)be32(p) << 32) | be32(p + 4); }
// Writes the low `bytes` bytes of v most significant first: put_be(p, 0x1234, 4) gives 00 00 12
// 34.
void put_be(uint8_t *p, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--, v >>= 8)
        p[i] = (uint8_t)(v & 0xFF);
}

ScsiOutcome reply(const std::vector<uint8_t> &data, uint32_t alloc, uint8_t *buf, uint32_t buflen)
{
    // The outcome counts only the bytes copied, the smallest of the data size, the allocation
    // length and the buffer size.
    uint32_t n = (uint32_t)std::min<size_t>({data.size(), alloc, buflen});
    memcpy(buf, data.data(), n);
    return good(n);
}

// The caching mode page: write cache off, so the kernel sends no cache flushes.
std::vector<uint8_t> mode_pages(uint8_t page)
{
    std::vector<uint8_t> caching(20, 0);
    caching[0] = PAGE_CACHING;
    // Byte 1 is the page length after the first two bytes, 18; every other byte, the write-cache
    // bit included, is zero.
    caching[1] = (uint8_t)(caching.size() - 2);
    if (page == PAGE_CACHING || page == PAGE_ALL)
        return caching;
    return {};
}

ScsiOutcome mode_sense(const uint8_t *cdb, bool ten, uint8_t *buf, uint32_t buflen)
{
    // The page code is the low 6 bits of byte 2; only the caching page and "all pages" are
    // answered.
    uint8_t page = cdb[2] & 0x3F;
    if (page != PAGE_CACHING && page != PAGE_ALL)
        return illegal(0x24, 0x00);
    std::vector<uint8_t> pages = mode_pages(page);
    // Header without block descriptors; the mode data length counts the bytes after itself.
    std::vector<uint8_t> data(ten ? 8 : 4, 0);
    data.insert(data.end(), pages.begin(), pages.end());
    // MODE SENSE(10) has a 2-byte length that excludes itself (8 + 20 - 2 = 26); MODE SENSE(6) has
    // a 1-byte length (4 + 20 - 1 = 23).
    if (ten)
        put_be(data.data(), data.size() - 2, 2);
    else
        data[0] = (uint8_t)(data.size() - 1);
    // The allocation length is byte 4 for the 6-byte command and bytes 7-8 for the 10-byte one.
    return reply(data, ten ? be16(cdb + 7) : cdb[4], buf, buflen);
}

ScsiOutcome read_blocks(uint64_t lba, uint32_t count, uint64_t blocks, uint8_t *buf, uint32_t buflen)
{
    if (lba + count > blocks)
        return illegal(0x21, 0x00);  // logical block address out of range
    // The data is capped at the buffer size, even when count blocks would be larger.
    uint32_t n = std::min<uint64_t>((uint64_t)count * BLOCK_SIZE, buflen);
    memset(buf, 0, n);
    return good(n);
}
}  // namespace

std::optional<ScsiOutcome> answer_disk_scan(const uint8_t *cdb, uint8_t *buf, uint32_t buflen, uint64_t blocks)
{
    switch (cdb[0]) {
    case OP_TEST_UNIT_READY:
    case OP_SYNCHRONIZE_CACHE_10:
        return good(0);
    case OP_READ_CAPACITY_10: {
        std::vector<uint8_t> data(8, 0);
        // The last block's address, capped at FFFFFFFFh, the value that directs the host to READ
        // CAPACITY(16) for larger disks.
        put_be(data.data(), std::min<uint64_t>(blocks - 1, 0xFFFFFFFFu), 4);
        put_be(data.data() + 4, BLOCK_SIZE, 4);
        // READ CAPACITY(10) has no allocation length; its fixed 8 bytes are cut only by the
        // buffer.
        return reply(data, (uint32_t)data.size(), buf, buflen);
    }
    case OP_SERVICE_ACTION_IN_16: {
        if ((cdb[1] & 0x1F) != SA_READ_CAPACITY_16)
            return illegal(0x24, 0x00);
        std::vector<uint8_t> data(32, 0);
        put_be(data.data(), blocks - 1, 8);
        put_be(data.data() + 8, BLOCK_SIZE, 4);
        // The allocation length of READ CAPACITY(16) is in bytes 10-13.
        return reply(data, be32(cdb + 10), buf, buflen);
    }
    case OP_MODE_SENSE_6:
        return mode_sense(cdb, false, buf, buflen);
    case OP_MODE_SENSE_10:
        return mode_sense(cdb, true, buf, buflen);
    case OP_READ_6: {
        // A transfer length of 0 in READ(6) means 256 blocks.
        uint32_t count = cdb[4] ? cdb[4] : 256;
        // The 21-bit LBA is the low 5 bits of byte 1 followed by bytes 2-3: 01h, 02h, 03h gives
        // 010203h.
        return read_blocks(((uint32_t)(cdb[1] & 0x1F) << 16) | be16(cdb + 2), count, blocks, buf, buflen);
    }
    case OP_READ_10:
        return read_blocks(be32(cdb + 2), be16(cdb + 7), blocks, buf, buflen);
    case OP_READ_16:
        return read_blocks(be64(cdb + 2), be32(cdb + 10), blocks, buf, buflen);
    default:
        return std::nullopt;
    }
}

}  // namespace wuxo_kernel
