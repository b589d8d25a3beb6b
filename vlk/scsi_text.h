#pragma once

#include <cstdint>

#include "vlk_docdb.h"

namespace vlk {

// Fills dc_sense with fixed-format (70h) sense data and marks the request CHECK CONDITION.
void set_check_condition(docdb_t *dc, vlk_u8 key, vlk_u8 asc, vlk_u8 ascq);
const char *sense_key_text(uint8_t key);
// The standard text of an additional sense code and qualifier, or null when not known.
const char *asc_text(uint8_t asc, uint8_t ascq);
}  // namespace vlk
