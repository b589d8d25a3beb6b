// What the side-by-side figures share: processor-time measurement, the printed figure with its
// spread, a clock that stands still, and a simulated system in a directory of its own.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "sim/description.h"
#include "vlk_cxx.h"

namespace wuxo_figures {

const time_t NOW = 1700000000;

// Processor time of the process: what the work costs, whatever else runs on the machine.
double cpu_seconds();
double timed(const std::function<void()> &f);
// Wall time: what waiting for the disk costs (a flush is mostly waiting, not processor time).
double wall_timed(const std::function<void()> &f);

// Prints the median of `values` with their lowest and highest and the bound the figure keeps.
void print_figure(const char *what, const std::vector<double> &values, const char *unit, const char *bound);

// A clock that stands still: every slot starts at the same moment and its sleep costs nothing.
class StillClock : public vlk::Clock {
public:
    time_t now() override { return NOW; }
    void sleep_seconds(unsigned) override {}
};

// A simulated system in its own directory; `use()` makes it the one the platform talks to.
struct System {
    std::string dir;
    vlk::sim::SystemDescription sd;
    explicit System(vlk::sim::SystemDescription desc);
    ~System();
    void use() const;
};

// One eligible drive of node 0 (secondary node 1) holding `history` bytes of error history.
vlk::sim::SystemDescription one_drive(uint64_t history);
// `n` such drives, ids 0 to n - 1.
vlk::sim::SystemDescription eligible_drives(int n);

// A Linux node's figures: its slot at two sizes, an upgrade's stamps at two sizes (linux_figures.cpp).
void linux_node_figures(int rounds, bool slots, bool stamps);

}  // namespace wuxo_figures
