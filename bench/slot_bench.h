// A slot of the daemon's cycle with nothing due, run over and over on one system: the figures of
// the simulated system's slot and of a Linux node's.
#pragma once

#include <functional>

#include "core/cycle.h"
#include "figure_kit.h"

namespace wuxo_figures {

class SlotBench {
public:
    // The slots visit this many drives, each pulled an hour ago by this node, over and over.
    static const int DRIVES_WITH_RECORDS = 64;

    // `use` makes the system the platform's; by default the simulated system as it is.
    explicit SlotBench(vlk::sim::SystemDescription desc, std::function<void(const System &)> use = nullptr);
    ~SlotBench();
    // Cost of one slot, in seconds of processor time, over `slots` slots.
    double slot_cost(int slots);

private:
    // run_slot moves on from list_cur first: point it just before the next drive to visit, so the
    // slots go round the drives that have records.
    void rewind_list();
    System sys_;
    std::function<void(const System &)> use_;
    cycle_state_t st_;
    int next_ = 0;
};

}  // namespace wuxo_figures
