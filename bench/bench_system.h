// A simulated system for the benchmarks: n eligible drives owned by node 0.
#pragma once

#include <string>

#include "sim/description.h"

namespace wuxo_bench {

struct BenchSystem {
    std::string dir;
    vlk::sim::SystemDescription sys;
    BenchSystem(int drives, uint64_t history);
    ~BenchSystem();
};

}  // namespace wuxo_bench
