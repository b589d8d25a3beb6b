// Outcomes of a simulated drive's commands, and the big-endian fields of their CDBs.
#pragma once

#include <cstdint>

#include "drive.h"
#include "vlk_types.h"

namespace vlk::sim {

inline ScsiOutcome check(uint8_t key, uint8_t asc, uint8_t ascq)
{
    ScsiOutcome o;
    o.status = TE_CHKCOND;
    o.key = key;
    o.asc = asc;
    o.ascq = ascq;
    return o;
}
inline ScsiOutcome illegal(uint8_t asc, uint8_t ascq) { return check(0x05, asc, ascq); }
inline ScsiOutcome good(uint32_t xfer)
{
    ScsiOutcome o;
    o.xfer = xfer;
    return o;
}

inline uint32_t be24(const uint8_t *p) { return ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2]; }
inline uint16_t be16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }

// INQUIRY: standard data, or the VPD pages 00h, 80h (unit serial number) and 83h (an NAA
// designator of the WWN).
ScsiOutcome inquiry(const DriveDesc &d, const uint8_t *cdb, uint8_t *buf, uint32_t buflen);
// LOG SENSE of the supported pages list (00h) or the Application Client page (0Fh) held in `page`.
ScsiOutcome log_sense(const std::string &acl_page, const uint8_t *cdb, uint8_t *buf, uint32_t buflen);

}  // namespace vlk::sim
