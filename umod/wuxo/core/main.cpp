// wuxo: automatic drive log collection and drive change stamping.
#include "core/cycle.h"
#include "core/metrics.h"
#include "core/settings.h"
#include "core/startup.h"
#include "stamp/events.h"
#include "vlk_clock.h"

int main(int argc, char **argv)
{
    if (init(argc, argv))
        return 0;
    metrics_init();
    wait_for_platform(argv[0]);
    start_acl_evt_handling();

    char tbuf[TIME_TEXT_SIZE];
    get_time_local(vlk_time(), tbuf, sizeof(tbuf));
    wuxo_log(WUXO_EVENT, "WUXO %s started at %s", WUXO_VERSION, tbuf);
    wuxo_log(WUXO_PROGRESS, "Cycle %f seconds", cycle);

    cycle_state_t st;
    for (;;)
        run_collection_cycle(&st);
}
