// Drive eligibility: the exclusion list, the system manager's feature query and the model list.
#include "eligibility.h"

#include <cstdlib>
#include <cstring>

#include "core/mcall_request.h"
#include "core/settings.h"
#include "vlk_sys.h"

// Product and firmware combinations that must be left alone: the drive is excluded while its
// revision level is at most the threshold's.
const char *const disable[6][2] = {
    {"VX4000SAS12G0A01", "KB00"},
    {"VX4000SAS12G0A02", "KB00"},
    {"VX6000SAS12G0A01", "KB00"},
    {"VX8000SAS12G0A01", "KB01"},
    {"VS1920SAS12G0C01", "KB01"},
    {nullptr, nullptr},
};

// Product identifiers whose error history may be collected.
const char *const wuxo_model[33] = {
    "VX1000SAS12G0A01", "VX1000SAS12G0A02", "VX2000SAS12G0A01", "VX2000SAS12G0A02",
    "VX4000SAS12G0A01", "VX4000SAS12G0A02", "VX4000SAS12G0B01", "VX4000SAS12G0B02",
    "VX6000SAS12G0A01", "VX6000SAS12G0A02", "VX6000SAS12G0B01", "VX8000SAS12G0A01",
    "VX8000SAS12G0A02", "VX8000SAS12G0B01", "VX10T0SAS12G0A01", "VX10T0SAS12G0B01",
    "VX12T0SAS12G0A01", "VX12T0SAS12G0B01", "VX14T0SAS12G0A01", "VX16T0SAS12G0A01",
    "VX18T0SAS12G0A01", "VX20T0SAS12G0A01", "VS0480SAS12G0C01", "VS0960SAS12G0C01",
    "VS1920SAS12G0C01", "VS1920SAS12G0C02", "VS3840SAS12G0C01", "VS3840SAS12G0C02",
    "VS7680SAS12G0C01", "VS7680SAS12G0C02", "VS15T3SAS12G0C01", "VS30T7SAS12G0C01",
    nullptr,
};

int disk_valid(const disk_t *pd)
{
    return (vlk_u32)pd->d_id <= 4095 ? 1 : 0;
}

// The decimal number of a revision's third and fourth characters.
static void rev_level_text(const char *rev, char *lvl)
{
    // A revision shorter than two characters has no third character to start from.
    const char *from = strnlen(rev, 2) < 2 ? "" : rev + 2;
    vlk_strncpy(lvl, from, 3);
}

vlk_bool prod_rev_leq(const char *rev1, const char *rev2)
{
    char lvl1[32], lvl2[32];
    rev_level_text(rev1, lvl1);
    rev_level_text(rev2, lvl2);
    wuxo_log(WUXO_DEBUG, "Rev1 %s Rev2 %s", lvl1, lvl2);
    return atoi(lvl1) <= atoi(lvl2);
}

// What the system manager answers to the eligibility query of a drive.
static wuxo_eligibility_t feature_answer(const disk_t *pd)
{
    mc_request<mcpd_feature_t> req(MCPD_SUPPORT_FEATURE);
    if (!req)
        return WUXO_FEATURE_QUERY_FAILED;  // asked again at the next evaluation
    req->feature_wwn = pd->d_wwn;
    req->feature_key = DRIVE_FEATURE_WUXO;
    req->feature_drive = true;
    if (vlkmcall(req.addr()) != 0)
        return WUXO_FEATURE_QUERY_FAILED;
    return req->feature_support ? WUXO_ELIGIBLE : WUXO_FEATURE_NOT_SUPPORTED;
}

wuxo_eligibility_t disk_wuxo_eligibility(const disk_t *pd)
{
    for (int i = 0; disable[i][0]; i++) {
        if (vlk_strncmp(pd->d_devid, disable[i][0], 17) == 0 && prod_rev_leq(pd->d_prod_rev_level, disable[i][1])) {
            wuxo_log(WUXO_DEBUG, "Diabling WUXO: %s %s", pd->d_devid, pd->d_prod_rev_level);
            return WUXO_EXCLUDED_FIRMWARE;
        }
    }
    if (pd->d_sid)
        return feature_answer(pd);
    for (int i = 0; wuxo_model[i]; i++) {
        if (vlk_strcmp(pd->d_devid, wuxo_model[i]) == 0)
            return WUXO_ELIGIBLE;
    }
    return WUXO_MODEL_NOT_LISTED;
}

vlk_bool disk_wuxo(const disk_t *pd)
{
    return disk_wuxo_eligibility(pd) == WUXO_ELIGIBLE;
}

const char *wuxo_eligibility_text(wuxo_eligibility_t e)
{
    switch (e) {
    case WUXO_ELIGIBLE:
        return "eligible";
    case WUXO_EXCLUDED_FIRMWARE:
        return "excluded product and firmware";
    case WUXO_FEATURE_NOT_SUPPORTED:
        return "not supported, says the system manager";
    case WUXO_FEATURE_QUERY_FAILED:
        return "eligibility query failed";
    case WUXO_MODEL_NOT_LISTED:
        return "product not in the model list";
    }
    return "unknown";
}
