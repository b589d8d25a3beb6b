// Sense data of a CHECK CONDITION as a faked drive returns it, in the format the drive chooses:
// shared by the umockdev node and the real-kernel node's backstores.
#pragma once

#include <cstdint>
#include <vector>

namespace wuxo_test {

enum class SenseFormat { Fixed, Descriptor };

inline std::vector<uint8_t> sense_bytes(SenseFormat f, uint8_t key, uint8_t asc, uint8_t ascq)
{
    if (f == SenseFormat::Descriptor) {
        // Header only (72h): key, ASC, ASCQ, then an information descriptor the reader must step over.
        return {0x72, key, asc, ascq, 0, 0, 0, 12, 0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
    }
    std::vector<uint8_t> s(18, 0);
    s[0] = 0x70;
    s[2] = key;
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
    return s;
}

}  // namespace wuxo_test
