/*
 * Normalizes a CHECK CONDITION's sense, in fixed or descriptor format, with
 * sg_scsi_normalize_sense. It sorts the sense into a verdict by deferred response code and sense
 * key. transferred_length then combines that verdict with the driver's residual to decide how many
 * bytes count as moved.
 */
#include "sg_sense.h"

#include <scsi/sg_lib.h>

namespace vlk::host {

namespace {
const uint8_t KEY_RECOVERED_ERROR = 0x1;
const uint8_t KEY_NOT_READY = 0x2;
const uint8_t KEY_ILLEGAL_REQUEST = 0x5;
const uint8_t KEY_UNIT_ATTENTION = 0x6;
const uint8_t KEY_DATA_PROTECT = 0x7;

// 0x71 and 0x73 are the deferred-error response codes of fixed and descriptor sense.
bool deferred(uint8_t response_code) { return response_code == 0x71 || response_code == 0x73; }
}  // namespace

CheckVerdict check_verdict(const uint8_t *sense, size_t len)
{
    struct sg_scsi_sense_hdr ssh;
    if (!sense || len == 0 || !sg_scsi_normalize_sense(sense, (int)len, &ssh))
        return CheckVerdict::Failed;
    // A deferred error belongs to an earlier command; the kernel sends the current one again.
    if (deferred(ssh.response_code) || ssh.sense_key == KEY_UNIT_ATTENTION)
        return CheckVerdict::Retry;
    switch (ssh.sense_key) {
    case KEY_RECOVERED_ERROR:
        return CheckVerdict::Recovered;
    case KEY_NOT_READY:
    case KEY_ILLEGAL_REQUEST:
    case KEY_DATA_PROTECT:
        return CheckVerdict::NotRun;
    default:
        return CheckVerdict::Failed;
    }
}

uint32_t transferred_length(bool good, CheckVerdict verdict, uint32_t requested, int residual)
{
    // A negative residual counts as 0, and a residual at or above the request means nothing moved.
    // With 512 requested, residual 100 on GOOD gives 412, while Failed with residual 0 gives 0
    // because an unset residual cannot be relied on.
    uint32_t left = residual < 0 ? 0 : (uint32_t)residual;
    if (left >= requested)
        return 0;
    if (good || verdict == CheckVerdict::Recovered)
        return requested - left;
    if (verdict == CheckVerdict::Failed && left > 0)
        return requested - left;
    return 0;
}

}  // namespace vlk::host
