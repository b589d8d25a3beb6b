// wuxo: automatic drive log collection and drive change stamping.
#include <cstdio>

#include "core/cycle.h"
#include "core/metrics.h"
#include "core/notify.h"
#include "core/outcome.h"
#include "core/settings.h"
#include "core/startup.h"
#include "record/status_tables.h"
#include "stamp/events.h"
#include "vlk_clock.h"

// What operators read of this daemon beside its log: its cycle in the repository (wuxoctl judges
// the drives by it), its last failures, and the metrics seeded from the repository.
static void publish_start(time_t started)
{
    node_rec_t rec = {cycle, started, ""};
    snprintf(rec.n_version, sizeof(rec.n_version), "%s", WUXO_VERSION);
    set_node_entry(mynode, &rec);
    load_failures();
    metrics_seed(started);
    metrics_start_ticker();
}

int main(int argc, char **argv)
{
    if (init(argc, argv))
        return 0;
    metrics_init();
    wait_for_platform(argv[0]);
    publish_start(vlk_time());
    start_acl_evt_handling();

    char tbuf[TIME_TEXT_SIZE];
    get_time_local(vlk_time(), tbuf, sizeof(tbuf));
    wuxo_log(WUXO_EVENT, "WUXO %s started at %s", WUXO_VERSION, tbuf);
    wuxo_log(WUXO_PROGRESS, "Cycle %f seconds", cycle);
    notify_ready();

    cycle_state_t st;
    for (;;)
        run_collection_cycle(&st);
}
