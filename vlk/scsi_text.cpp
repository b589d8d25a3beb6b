/*
 * Builds and reads SCSI sense data in a request's dc_sense buffer. Both set_check_condition and
 * store_sense end in write_fixed, which always lays out fixed-format sense. store_sense and
 * sense_codes first run a device's bytes, fixed or descriptor format, through libsgutils2's
 * normaliser, so both formats come out as one key/ASC/ASCQ triple. sense_text turns such a triple
 * into words through libsgutils2's tables.
 */
#include "scsi_text.h"

#include <scsi/sg_lib.h>

#include <cstdio>
#include <cstring>

namespace vlk {

namespace {
const vlk_u8 FIXED_SENSE_CURRENT = 0x70;
const vlk_u8 FIXED_SENSE_DEFERRED = 0x71;
const vlk_u8 FIXED_SENSE_ADDITIONAL_LENGTH = 10;
const size_t SENSE_TEXT_SIZE = 128;
const char ASC_TEXT_LEAD[] = "Additional sense: ";  // libsgutils2's lead-in, not wanted inside our texts

// The buffer is zeroed first so that every byte not set here ends up zero. The additional length
// of 10 makes the sense 18 bytes long (8 + 10), ending just after the ASC/ASCQ pair at bytes 12
// and 13. The key is masked to the low nibble because the upper bits of byte 2 are flag bits.
void write_fixed(docdb_t *dc, vlk_u8 response, vlk_u8 key, vlk_u8 asc, vlk_u8 ascq)
{
    memset(dc->dc_sense, 0, sizeof(dc->dc_sense));
    dc->dc_sense[0] = response;
    dc->dc_sense[2] = key & 0x0F;
    dc->dc_sense[7] = FIXED_SENSE_ADDITIONAL_LENGTH;
    dc->dc_sense[12] = asc;
    dc->dc_sense[13] = ascq;
}
}  // namespace

void set_check_condition(docdb_t *dc, vlk_u8 key, vlk_u8 asc, vlk_u8 ascq)
{
    write_fixed(dc, FIXED_SENSE_CURRENT, key, asc, ascq);
    snprintf(dc->dc_hdr.io_ertxt, sizeof(dc->dc_hdr.io_ertxt), "Check Condition");
}

bool sense_codes(const uint8_t *sense, size_t len, SenseCodes *out)
{
    struct sg_scsi_sense_hdr ssh;
    if (!sense || len == 0 || !sg_scsi_normalize_sense(sense, (int)len, &ssh))
        return false;
    out->key = ssh.sense_key;
    out->asc = ssh.asc;
    out->ascq = ssh.ascq;
    return true;
}

// A descriptor-format reply (72h) is rewritten as fixed 70h, and 73h as 71h. Only the key and the
// ASC/ASCQ pair survive the rewrite.
bool store_sense(docdb_t *dc, const uint8_t *sense, size_t len)
{
    struct sg_scsi_sense_hdr ssh;
    if (!sense || len == 0 || !sg_scsi_normalize_sense(sense, (int)len, &ssh)) {
        memset(dc->dc_sense, 0, sizeof(dc->dc_sense));
        return false;
    }
    // Deferred errors (71h, 73h) stay deferred.
    bool deferred = (ssh.response_code & 0x0F) == 0x01 || (ssh.response_code & 0x0F) == 0x03;
    write_fixed(dc, deferred ? FIXED_SENSE_DEFERRED : FIXED_SENSE_CURRENT, ssh.sense_key, ssh.asc, ssh.ascq);
    return true;
}

std::string sense_text(const SenseCodes &c)
{
    char key[SENSE_TEXT_SIZE], asc[SENSE_TEXT_SIZE];
    // The library writes at most the given size, so each text is cut to 128 bytes. The lead-in is
    // skipped only when asc starts with it exactly.
    sg_get_sense_key_str(c.key, sizeof(key), key);
    sg_get_asc_ascq_str(c.asc, c.ascq, sizeof(asc), asc);
    const char *what = asc;
    if (strncmp(asc, ASC_TEXT_LEAD, sizeof(ASC_TEXT_LEAD) - 1) == 0)
        what += sizeof(ASC_TEXT_LEAD) - 1;
    return std::string(key) + ": " + what;
}

}  // namespace vlk
