// The system-description parser: any text either parses, and then renders to a description that
// parses to the same, or is refused with a runtime_error naming its line.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "sim/description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    vlk::sim::SystemDescription sys;
    try {
        sys = vlk::sim::SystemDescription::parse(text);
    } catch (const std::runtime_error &) {
        return 0;
    }
    std::string rendered = sys.render();
    if (vlk::sim::SystemDescription::parse(rendered).render() != rendered)
        abort();  // the rendering does not read back as itself
    return 0;
}
