// What a simulated drive reports about itself: INQUIRY data and VPD pages, and LOG SENSE of its
// Application Client page.
#include <algorithm>
#include <cstring>
#include <string>

#include "drive_outcome.h"

namespace vlk::sim {

namespace {
const uint8_t VPD_SUPPORTED = 0x00;
const uint8_t VPD_SERIAL = 0x80;
const uint8_t VPD_DEVICE_ID = 0x83;
const uint8_t LOG_SUPPORTED = 0x00;
const uint8_t LOG_ACL = 0x0F;
const uint8_t VERSION_SPC4 = 0x06;
const uint8_t RESPONSE_FORMAT_2 = 0x02;
const size_t STANDARD_INQUIRY_LEN = 36;

// Copies as much of `data` as the allocation length and the buffer take.
ScsiOutcome answer(const std::string &data, uint32_t alloc, uint8_t *buf, uint32_t buflen)
{
    uint32_t n = (uint32_t)std::min<size_t>({data.size(), alloc, buflen});
    memcpy(buf, data.data(), n);
    return good(n);
}

// A text field of `width` bytes, left-aligned and padded with spaces.
std::string padded(const std::string &text, size_t width)
{
    std::string s = text.substr(0, width);
    s.resize(width, ' ');
    return s;
}

std::string vpd_page(uint8_t code, const std::string &body)
{
    std::string p(4, '\0');
    p[1] = (char)code;
    p[2] = (char)((body.size() >> 8) & 0xFF);
    p[3] = (char)(body.size() & 0xFF);
    return p + body;
}
}  // namespace

ScsiOutcome inquiry(const DriveDesc &d, const uint8_t *cdb, uint8_t *buf, uint32_t buflen)
{
    bool evpd = cdb[1] & 0x01;
    uint8_t page = cdb[2];
    uint32_t alloc = be16(cdb + 3);
    if (!evpd) {
        if (page != 0)
            return illegal(0x24, 0x00);
        std::string data(8, '\0');
        data[2] = (char)VERSION_SPC4;
        data[3] = (char)RESPONSE_FORMAT_2;
        data[4] = (char)(STANDARD_INQUIRY_LEN - 5);
        data += padded(d.vendor, 8) + padded(d.product, 16) + padded(d.fw, 4);
        return answer(data, alloc, buf, buflen);
    }
    switch (page) {
    case VPD_SUPPORTED:
        return answer(vpd_page(page, std::string{(char)VPD_SUPPORTED, (char)VPD_SERIAL, (char)VPD_DEVICE_ID}), alloc,
                      buf, buflen);
    case VPD_SERIAL:
        return answer(vpd_page(page, d.serial), alloc, buf, buflen);
    case VPD_DEVICE_ID: {
        // One designator: binary code set, logical unit association, NAA type, 8 bytes.
        std::string des = {0x01, 0x03, 0x00, 0x08};
        for (int i = 7; i >= 0; i--)
            des += (char)((d.wwn >> (8 * i)) & 0xFF);
        return answer(vpd_page(page, des), alloc, buf, buflen);
    }
    default:
        return illegal(0x24, 0x00);
    }
}

ScsiOutcome log_sense(const std::string &acl_page, const uint8_t *cdb, uint8_t *buf, uint32_t buflen)
{
    uint8_t page = cdb[2] & 0x3F;
    uint8_t subpage = cdb[3];
    uint16_t pointer = be16(cdb + 5);
    uint32_t alloc = be16(cdb + 7);
    if (subpage != 0)
        return illegal(0x24, 0x00);
    if (page == LOG_SUPPORTED) {
        std::string data = {0x00, 0x00, 0x00, 0x02, (char)LOG_SUPPORTED, (char)LOG_ACL};
        return answer(data, alloc, buf, buflen);
    }
    if (page != LOG_ACL)
        return illegal(0x24, 0x00);
    // The parameters from the parameter pointer on, in code order as the page holds them.
    std::string params;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(acl_page.data());
    for (size_t pos = 4; pos + 4 <= acl_page.size();) {
        size_t plen = 4 + (size_t)p[pos + 3];
        if (pos + plen > acl_page.size())
            break;
        if (be16(p + pos) >= pointer)
            params.append(acl_page, pos, plen);
        pos += plen;
    }
    std::string data(4, '\0');
    data[0] = (char)LOG_ACL;
    data[2] = (char)((params.size() >> 8) & 0xFF);
    data[3] = (char)(params.size() & 0xFF);
    return answer(data + params, alloc, buf, buflen);
}

}  // namespace vlk::sim
