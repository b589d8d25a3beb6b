// Realistic drive identities for a new simulated system.
#pragma once

#include <cstdint>

#include "sim/description.h"

namespace vlk::sim {

struct GeneratorOptions {
    int nodes = 2;
    int cages = 2;
    int drives = 8;
    uint64_t seed = 1;
};

SystemDescription generate_system(const GeneratorOptions &opt);

}  // namespace vlk::sim
