// Which drives take part in log collection and stamping.
#pragma once

#include "vlk_mcall.h"

extern const char *const disable[6][2];
extern const char *const wuxo_model[33];

int disk_valid(const disk_t *pd);
vlk_bool prod_rev_leq(const char *rev1, const char *rev2);
vlk_bool disk_wuxo(const disk_t *pd);
