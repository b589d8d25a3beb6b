#include "slot_bench.h"

#include <cstdio>

#include "record/prtable.h"

namespace wuxo_figures {

SlotBench::SlotBench(vlk::sim::SystemDescription desc, std::function<void(const System &)> use)
    : sys_(std::move(desc)), use_(use ? std::move(use) : [](const System &s) { s.use(); })
{
    use_(sys_);
    st_.cycle_start = NOW;
    run_slot(&st_);  // builds the work list
    // Each of the first drives pulled an hour ago by this node: not due, nothing to pull.
    int n = 0;
    for (pd_list_elm_t *e = st_.list_head; e && n < DRIVES_WITH_RECORDS; e = pd_next(e), n++) {
        char key[20];
        snprintf(key, sizeof(key), "%016llX", (unsigned long long)e->wwn);
        log_rec_t rec{{0, 1}, {NOW - 3600, 0}};
        set_pr_table_entry_wuxo(key, &rec, sizeof(rec));
    }
}

SlotBench::~SlotBench() { release_cycle_state(&st_); }

double SlotBench::slot_cost(int slots)
{
    use_(sys_);
    rewind_list();
    run_slot(&st_);  // the description read once more after the switch
    double t = 0;
    for (int i = 0; i < slots; i++) {
        rewind_list();
        t += timed([&] { run_slot(&st_); });
    }
    return t / slots;
}

void SlotBench::rewind_list()
{
    pd_list_elm_t *e = st_.list_head;
    for (int i = 0; i < next_ && e; i++)
        e = pd_next(e);
    st_.list_cur = e;
    next_ = (next_ + 1) % (DRIVES_WITH_RECORDS - 1);
}

}  // namespace wuxo_figures
