// Collection cycle and slot timing.
#include "cycle.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "collect/eligibility.h"
#include "metrics.h"
#include "settings.h"
#include "vlk_clock.h"
#include "vlk_cxx.h"
#include "vlk_docdb.h"

// Arguments run from, then to; the result is to minus from in seconds, negative when to is
// earlier.
static double seconds_since(time_t from, time_t to) { return difftime(to, from); }

// Polls the disk table until it shows a valid drive owned by this node; counts the eligible ones.
static void poll_disk_show(cycle_state_t *st)
{
    // Each round frees the previous answer before asking again, so st->pds only ever holds the
    // latest disk-show answer.
    for (;;) {
        st->has_pd = 0;
        st->num_owned = 0;
        if (st->pds) {
            mcall_free(st->pds);
            st->pds = nullptr;
        }
        // Retries every RETRY_PAUSE with no limit, so this call returns only once a show succeeds.
        // A failed allocation has no answer text to print, hence the fixed message.
        for (;;) {
            st->pds = static_cast<pdscmd_t *>(mcall_alloc(MCPD_SHOW, sizeof(pdscmd_t)));
            if (st->pds) {
                pdspec_all(&st->pds->pscmd_spec);
                // vlkcall gets the address of st->pds because a variable-length answer may replace
                // the record.
                if (vlkcall(&st->pds) == 0)
                    break;
                wuxo_log(WUXO_ERROR, "showpd failed -- %s\n", st->pds->mc.mc_ertxt);
                mcall_free(st->pds);
                st->pds = nullptr;
            } else {
                wuxo_log(WUXO_ERROR, "showpd failed -- %s\n", "request allocation failed");
            }
            vlk_sleep(RETRY_PAUSE);
        }
        st->num_owned_valid = 0;
        std::vector<vlk_u64> pulled_here;  // for the metrics: the eligible drives this node is primary of
        // A drive counts as owned through either its primary or its secondary path. Only drives
        // whose primary is this node go to the metrics, so a drive owned by two nodes is listed by
        // one of them.
        for (vlk_u32 i = 0; i < st->pds->pscmd_count; i++) {
            const disk_t *pd = &st->pds->pscmd_disks[i];
            if (disk_valid(pd) && (disk_primarynode(pd) == mynode || disk_secondarynode(pd) == mynode)) {
                st->has_pd = 1;
                st->num_owned_valid++;
                if (disk_wuxo(pd)) {
                    st->num_owned++;
                    if (disk_primarynode(pd) == mynode)
                        pulled_here.push_back(pd->d_wwn);
                }
            }
        }
        // Sent on every round, including one that finds no drive, so an empty round clears the
        // metrics' primary set.
        metrics_primary_drives(pulled_here.data(), pulled_here.size());
        if (st->has_pd)
            return;
        wuxo_log(WUXO_PROGRESS, "Sleeping for sysmgr to setup showpd");
        vlk_sleep((unsigned)SLEEP_FOR_SYSMGR);
    }
}

bool run_slot(cycle_state_t *st)
{
    fputs("\n", stdout);
    st->slot_start = vlk_time();
    // On a cycle's first slot list_cur is null, because run_collection_cycle has just reset it,
    // and it is not advanced.
    if (st->list_cur)
        st->list_cur = pd_next(st->list_cur);
    poll_disk_show(st);
    // This first call uses the previous interval, so the counts are published even when the slot
    // returns early below.
    metrics_slot(st->num_owned_valid, st->num_owned, slot_intv);
    wuxo_log(WUXO_PROGRESS, "Number of PD owned %d", st->num_owned);
    if (st->num_owned == 0) {
        wuxo_log(WUXO_PROGRESS, "No WUXO PD. Go to next cycle.");
        return false;
    }
    update_pd_list_wuxo(&st->list_head, &st->list_cur, &st->list_tail, &st->num_rem, st->pds->pscmd_disks,
                        (int)st->pds->pscmd_count);
    wuxo_log(WUXO_PROGRESS, "Number of remaining PD %d", st->num_rem);
    if (st->num_rem == 0 || !st->list_cur) {
        wuxo_log(WUXO_PROGRESS, "No WUXO PD. Go to next cycle.");
        return false;
    }
    // Spreads the time left in the cycle over the drives still to do; num_rem is nonzero here.
    // Example: cycle 3600, 600 seconds elapsed, 10 remaining gives 300 seconds. Once the elapsed
    // time passes the cycle, the interval goes negative.
    slot_intv = (cycle - seconds_since(st->cycle_start, st->slot_start)) / st->num_rem;
    wuxo_log(WUXO_PROGRESS, "New slot interval %f seconds", slot_intv);
    metrics_slot(st->num_owned_valid, st->num_owned, slot_intv);
    process_slot_drive(st);
    // Measured after the drive's work, so a long pull can end the cycle on this slot.
    return seconds_since(st->cycle_start, vlk_time()) <= cycle;
}

void run_collection_cycle(cycle_state_t *st)
{
    empty_pd_list(st->list_head);
    st->list_head = st->list_cur = st->list_tail = nullptr;

    // On the first cycle cycle_start is 0, so elapsed is huge and there is no wait. Example: cycle
    // 3600, previous start 3000 seconds ago, sleep 600. The cast drops any fraction of a second.
    double elapsed = seconds_since(st->cycle_start, vlk_time());
    if (elapsed < cycle) {
        wuxo_log(WUXO_PROGRESS, "Cycle %f, elapsed %f, sleep %f", cycle, elapsed, cycle - elapsed);
        vlk_sleep((unsigned)(cycle - elapsed));
    }
    st->cycle_start = vlk_time();
    metrics_cycle_start(st->cycle_start);

    // Checked only when not interactive, and after cycle_start is set, so a disabled cycle still
    // waits a full cycle before the next check.
    if (interactive == 0 && access(nowuxo_touchfile(), F_OK) == 0) {
        wuxo_log(WUXO_PROGRESS, "nowuxo configured");
        return;
    }
    // Metrics are written after each slot that lets the cycle go on, and once more after the last
    // slot.
    while (run_slot(st))
        metrics_write();
    metrics_write();
    char tbuf[TIME_TEXT_SIZE];
    get_time_local(vlk_time(), tbuf, sizeof(tbuf));
    wuxo_log(WUXO_EVENT, "WUXO %s system cycle progress update: Dumped %u logs. %s", WUXO_VERSION,
             (unsigned)st->log_dumped, tbuf);
    // Reset after the event line, so each update reports one cycle's dumps.
    st->log_dumped = 0;
}

void release_cycle_state(cycle_state_t *st)
{
    empty_pd_list(st->list_head);
    st->list_head = st->list_cur = st->list_tail = nullptr;
    if (st->pds)
        mcall_free(st->pds);
    st->pds = nullptr;
}
