// Translation tables of the platform.
#include "vlk_sys.h"

// Each table ends with an entry whose text is null; the lookups stop on that null text, not on the
// code -1.
const textxlat_t disk_state_xlat[] = {
    {0, "invalid"},         {1, "valid"},         {2, "not_ready"},        {3, "invalid_label"},
    {4, "missing"},         {5, "invalid_capacity"}, {6, "new"},           {7, "invalid_type"},
    {8, "invalid_firmware"}, {9, "invalid_sector_size"}, {10, "invalid_cage"}, {11, "degraded"},
    {12, "unsupported_cage"}, {-1, nullptr},
};

const textxlat_t dskstc_reason_xlat[] = {
    {0, "none"},           {1, "admin_request"}, {2, "drive_failure"}, {3, "path_loss"},
    {4, "media_errors"},   {5, "spin_up"},       {6, "firmware_change"}, {7, "rebuild_done"},
    {8, "cage_change"},    {-1, nullptr},
};

const ext_textxlat_t sys_series_xlat[] = {
    {1, "VS-100", "VS-100 entry storage system"},
    {2, "VS-200", "VS-200 midrange storage system"},
    {3, "VS-400", "VS-400 enterprise storage system"},
    {4, "VS-800", "VS-800 all-flash storage system"},
    {-1, nullptr, nullptr},
};

const char *findtext(const textxlat_t *table, int code)
{
    // A linear scan that stops at the null text; the first matching code wins, and an absent code
    // gives the literal "unknown".
    for (; table->tx_text; table++)
        if (table->tx_code == code)
            return table->tx_text;
    return "unknown";
}

const char *ext_findtext(const ext_textxlat_t *table, int code, int long_text)
{
    for (; table->ext_sh_text; table++)
        if (table->ext_txcode == code)
            return long_text ? table->ext_long_text : table->ext_sh_text;
    return "unknown";
}
