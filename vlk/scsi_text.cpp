// Texts of SCSI sense keys and additional sense codes, for failure messages.
#include "scsi_text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vlk {

namespace {
const vlk_u8 FIXED_SENSE_CURRENT = 0x70;
const vlk_u8 FIXED_SENSE_ADDITIONAL_LENGTH = 10;
}  // namespace

void set_check_condition(docdb_t *dc, vlk_u8 key, vlk_u8 asc, vlk_u8 ascq)
{
    memset(dc->dc_sense, 0, sizeof(dc->dc_sense));
    dc->dc_sense[0] = FIXED_SENSE_CURRENT;
    dc->dc_sense[2] = key;
    dc->dc_sense[7] = FIXED_SENSE_ADDITIONAL_LENGTH;
    dc->dc_sense[12] = asc;
    dc->dc_sense[13] = ascq;
    snprintf(dc->dc_hdr.io_ertxt, sizeof(dc->dc_hdr.io_ertxt), "Check Condition");
}

const char *sense_key_text(uint8_t key)
{
    static const char *const names[16] = {
        "No Sense", "Recovered Error", "Not Ready", "Medium Error", "Hardware Error", "Illegal Request",
        "Unit Attention", "Data Protect", "Blank Check", "Vendor Specific", "Copy Aborted", "Aborted Command",
        "Reserved", "Volume Overflow", "Miscompare", "Completed"};
    return names[key & 0x0F];
}

const char *asc_text(uint8_t asc, uint8_t ascq)
{
    struct entry {
        uint8_t asc, ascq;
        const char *text;
    };
    static const entry table[] = {
        {0x00, 0x00, "No additional sense information"},
        {0x00, 0x16, "Operation in progress"},
        {0x04, 0x00, "Logical unit not ready, cause not reportable"},
        {0x1A, 0x00, "Parameter list length error"},
        {0x20, 0x00, "Invalid command operation code"},
        {0x24, 0x00, "Invalid field in CDB"},
        {0x26, 0x00, "Invalid field in parameter list"},
        {0x2C, 0x00, "Command sequence error"},
        {0x29, 0x00, "Power on, reset, or bus device reset occurred"},
        {0x3E, 0x02, "Timeout on logical unit"},
        {0x44, 0x00, "Internal target failure"},
        {0x11, 0x00, "Unrecovered read error"},
    };
    for (const entry &e : table)
        if (e.asc == asc && e.ascq == ascq)
            return e.text;
    return nullptr;
}

}  // namespace vlk
