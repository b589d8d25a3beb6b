// A small simulated system in a temporary directory, made once per fuzzing process.
#pragma once

#include <string>

#include "sim/description.h"

namespace wuxo_fuzz {

// A system directory holding `sys`; VLK_SIM_DIR, VLK_NODE=0 and VLK_ROOT point at it. Returns the
// directory, which is removed when the process exits.
std::string make_system(const vlk::sim::SystemDescription &sys);

// A valid drive of an eligible product with a small error history.
vlk::sim::DriveDesc eligible_drive(uint64_t wwn, int primary, int secondary);

}  // namespace wuxo_fuzz
