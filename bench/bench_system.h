// A simulated system for the benchmarks: n eligible drives owned by node 0.
#pragma once

#include <string>
#include <vector>

#include "sim/description.h"
#include "vlk_docdb.h"

namespace wuxo_bench {

struct BenchSystem {
    std::string dir;
    vlk::sim::SystemDescription sys;
    BenchSystem(int drives, uint64_t history);
    ~BenchSystem();
};

// Log lines go to /dev/null (or to $WUXO_BENCH_LOG, to see what was run): the benchmarks measure
// the work, not the terminal.
struct QuietStdout {
    int saved;
    QuietStdout();
    ~QuietStdout();
};

// The platform calls of one stamp on each drive: three management calls and one LOG SELECT.
void platform_only_stamps(std::vector<disk_t> &pds, docdb_t *dc);

}  // namespace wuxo_bench
