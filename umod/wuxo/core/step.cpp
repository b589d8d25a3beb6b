// Per-drive collection step: pull the slot's drive when due, then hold the slot.
#include <cstdio>

#include "collect/drive_lock.h"
#include "collect/drive_pull.h"
#include "collect/dumpfile.h"
#include "collect/pull.h"
#include "cycle.h"
#include "metrics.h"
#include "record/prtable.h"
#include "settings.h"
#include "vlk_clock.h"

static void hold_slot(const cycle_state_t *st)
{
    double elapsed = difftime(vlk_time(), st->slot_start);
    if (slot_intv > elapsed) {
        wuxo_log(WUXO_PROGRESS, "Sleeping for %f seconds", slot_intv - elapsed);
        vlk_sleep((unsigned)(slot_intv - elapsed));
    }
}

void process_slot_drive(cycle_state_t *st)
{
    disk_t *pd = st->list_cur->pd;
    if (!pd) {
        wuxo_log(WUXO_ERROR, "No pointers for cur element in pd list.Should not happen.");
        return;
    }
    if (disk_primarynode(pd) != mynode && disk_secondarynode(pd) != mynode) {
        wuxo_log(WUXO_ERROR, "Primary and secondary both changed for PD %016llX",
                 (unsigned long long)st->list_cur->wwn);
        return;
    }
    wuxo_log(WUXO_PROGRESS, "Processing PD %016llX", (unsigned long long)pd->d_wwn);
    {
        auto drive_guard = lock_drive(pd->d_wwn);
        drive_record_t r;
        read_drive_record(pd, &r);
        if (r.pr_status == 0)
            metrics_record(pd->d_wwn, &r.rec);

        time_t now = vlk_time();
        time_t time_last = 0;
        if (r.rec.node[0] == mynode)
            time_last = r.rec.time[0];
        else if (r.rec.node[1] == mynode)
            time_last = r.rec.time[1];
        // A pull time more than a cycle ahead of now is no pull this node made: without this the
        // drive would not be pulled again until then.
        if (difftime(time_last, now) > cycle)
            time_last = 0;
        if (time_last != 0) {
            char tbuf[TIME_TEXT_SIZE];
            get_time_local(time_last, tbuf, sizeof(tbuf));
            wuxo_log(WUXO_PROGRESS, "Last logged at %s", tbuf);
        } else {
            wuxo_log(WUXO_PROGRESS, "Last logged at %s", "unknown time");
        }

        // A due pull replaces this node's previous dump only once the new one is whole and
        // recorded; a drive with failure flags pulled before it is due keeps its earlier dump.
        enum { skip, pull_due, pull_flagged } action = skip;
        if (difftime(now, time_last) >= 0.9 * cycle) {
            if (disk_primarynode(pd) != mynode) {
                remove_stale_log(r.pr_status, r.key, &r.rec, r.reclen, pd);
                wuxo_log(WUXO_PROGRESS, "Not primary node. Skipping");
            } else {
                action = pull_due;
            }
        } else if (pd->d_overall_state.ds_failed_flags == 0) {
            wuxo_log(WUXO_PROGRESS, "Cycle not reached. Skipping");
        } else {
            action = pull_flagged;
        }
        if (action != skip) {
            wuxo_log(WUXO_PROGRESS, "Pulling log for PD %016llX", (unsigned long long)pd->d_wwn);
            int status = action == pull_due ? pull_replacing_dump(now, pd, &r)
                                            : do_wuxo(now, pd, &r.rec, r.reclen, sys_sn);
            if (status == 0)
                st->log_dumped++;
            metrics_write();
        }
    }
    hold_slot(st);
}
