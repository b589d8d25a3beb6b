// Sense data on a drive command request and its readable text, through libsgutils2's sense
// normalisation and its tables of sense keys and additional sense codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vlk_docdb.h"

namespace vlk {

// Fills dc_sense with fixed-format (70h) sense data and marks the request CHECK CONDITION.
void set_check_condition(docdb_t *dc, vlk_u8 key, vlk_u8 asc, vlk_u8 ascq);

// Stores sense data a device returned, fixed (70h-73h) or descriptor (72h-73h) format, as the
// fixed-format sense the request holds. Only the first `len` bytes are looked at. False (and
// dc_sense zeroed) when they hold no valid sense data.
bool store_sense(docdb_t *dc, const uint8_t *sense, size_t len);

struct SenseCodes {
    uint8_t key = 0, asc = 0, ascq = 0;
};
// The sense key and additional sense code of sense data in either format; false when not sense data.
bool sense_codes(const uint8_t *sense, size_t len, SenseCodes *out);

// "Illegal Request: Invalid field in parameter list": the sense key's and the additional sense
// code's texts.
std::string sense_text(const SenseCodes &c);

}  // namespace vlk
