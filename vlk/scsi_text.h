#pragma once

#include <cstdint>

namespace vlk {
const char *sense_key_text(uint8_t key);
// The standard text of an additional sense code and qualifier, or null when not known.
const char *asc_text(uint8_t asc, uint8_t ascq);
}  // namespace vlk
