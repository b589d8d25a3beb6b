// Which drives take part in log collection and stamping.
#pragma once

#include "vlk_mcall.h"

extern const char *const disable[6][2];
extern const char *const wuxo_model[33];

int disk_valid(const disk_t *pd);
vlk_bool prod_rev_leq(const char *rev1, const char *rev2);
vlk_bool disk_wuxo(const disk_t *pd);

// Why a drive is or is not eligible; disk_wuxo is true exactly for WUXO_ELIGIBLE.
typedef enum {
    WUXO_ELIGIBLE,
    WUXO_EXCLUDED_FIRMWARE,      // a product and firmware level that must be left alone
    WUXO_FEATURE_NOT_SUPPORTED,  // the system manager says no
    WUXO_FEATURE_QUERY_FAILED,   // the system manager could not be asked
    WUXO_MODEL_NOT_LISTED,       // not a product of the built-in model list
} wuxo_eligibility_t;
wuxo_eligibility_t disk_wuxo_eligibility(const disk_t *pd);
const char *wuxo_eligibility_text(wuxo_eligibility_t e);
