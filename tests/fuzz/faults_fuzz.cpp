// The faults parser: any text either parses or is refused with a runtime_error naming its line.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "faults/fault_book.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    try {
        vlk::parse_faults(std::string(reinterpret_cast<const char *>(data), size));
    } catch (const std::runtime_error &) {
    }
    return 0;
}
