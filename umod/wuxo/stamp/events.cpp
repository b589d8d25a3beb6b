// Event thread: stamps drives on changes and pulls a drive's log when it goes invalid.
#include "events.h"

#include <cstdio>
#include <cstring>

#include "collect/drive_lock.h"
#include "collect/drive_pull.h"
#include "collect/dumpfile.h"
#include "collect/eligibility.h"
#include "collect/pull.h"
#include "core/mcall_request.h"
#include "core/metrics.h"
#include "core/settings.h"
#include "record/prtable.h"
#include "stamp/acl.h"
#include "vlk_clock.h"
#include "vlk_docdb.h"
#include "vlk_sys.h"

// Each row's text is the cause that process_acl_event stamps for that event type.
const acl_event_t acl_evt_tbl[8] = {
    {EVT_NEW_OBJ, "admitpd"},
    {EVT_DRIVE_FW_UPDATE, "drive_fw"},
    {EVT_CAGE_FW_UPDATE, "cage_fw"},
    {EVT_ONLINE_UPGRADE, "system_upgrade"},
    {EVT_DISK_PRESENT, "disk_present"},
    {EVT_DISK_STATE_CHANGE, "disk_state_change"},
    {EVT_SMAG_START, "servicemag"},
    {EVT_UNKNOWN, "unknown"},
};

// All bits set: marks an event that concerns every drive rather than a single WWN.
static const vlk_u64 ALL_DRIVES = ~0ull;

[[noreturn]] static void assertion_failed(const char *condition, int line)
{
    vlk_print_no_evt("Assertion failed: %s\n", condition);
    // Prints the failed condition, then panics with the line number the caller gave.
    vlk_panic("Assertion point: file: %s, line: %d\n", "wuxo", line);
}

// Returns only once the thread exists, retrying RETRY_PAUSE apart.
void start_acl_evt_handling(void)
{
    // Without the thread the master would never handle an event: keep trying, and say so.
    while (vlk_thread_create(acl_evt_handler, nullptr) != 0) {
        wuxo_log(WUXO_ERROR, "Unable to start ACL event thread");
        vlk_sleep(RETRY_PAUSE);
    }
}

int acl_evt_handler(void * /*arg*/)
{
    wuxo_log(WUXO_PROGRESS, "ACL handler is waiting to become system master node...");
    // Nothing below runs until this node is master; metrics are started and written once before
    // the first event.
    wait_for_this_node_master();
    wuxo_log(WUXO_PROGRESS, "ACL handler is starting");
    metrics_master();
    metrics_write();

    eaipc_phandle_t ph;
    if (eaipc_get_phandle(0, &ph) != EAIPC_OK)
        assertion_failed("status == EAIPC_OK", 1483);
    if (evt_get_handle(&acl_evt_handle, CONSUMER_ACL) != EM_SUCCESS)
        assertion_failed("status == EM_SUCCESS", 1486);
    evt_set_no_max_threshold(acl_evt_handle);

    evt_t *evt = nullptr;
    // When the first call, with second argument 0, finds no events, the next one is fetched with
    // 1, the value every later call uses.
    int status = evt_get_next(acl_evt_handle, 0, 0, &evt);
    if (status == EM_NO_MORE_EVENTS)
        status = evt_get_next(acl_evt_handle, 1, 0, &evt);
    for (;;) {
        // Any failure to get an event panics, and the loop has no other end.
        if (status != EM_SUCCESS)
            assertion_failed("status == EM_SUCCESS", 1494);
        process_acl_event(evt);
        metrics_event();
        // Each event is handled and counted before it is acknowledged and freed, and metrics are
        // written after every event.
        evt_ack(acl_evt_handle, evt);
        evt_free(evt, evt->total_len);
        metrics_write();
        status = evt_get_next(acl_evt_handle, 1, 0, &evt);
    }
}

// The pull made at once for a drive that changed to the invalid state.
static void immediate_pull(disk_t *pd)
{
    // The drive's lock is held for the whole pull, until the function returns.
    auto drive_guard = lock_drive(pd->d_wwn);
    pull_drive_now(pd);
}

// The bytes an accepted type's handling reads: the WWN, or the whole state-change record.
static vlk_u32 needed_length(vlk_u32 type)
{
    return type == EVT_DISK_STATE_CHANGE ? sizeof(evt_dskstc_t) : sizeof(evt_acl_t);
}

void process_acl_event(evt_t *evt)
{
    const acl_event_t *row = &acl_evt_tbl[0];
    for (const acl_event_t &r : acl_evt_tbl) {
        // When no row matches, the loop leaves row at the last element, "unknown".
        row = &r;
        if ((vlk_u32)r.type == evt->type)
            break;
    }

    vlk_u64 pd_wwn;
    switch (evt->type) {
    case EVT_DISK_STATE_CHANGE:
    case EVT_NEW_OBJ:
    case EVT_DRIVE_FW_UPDATE:
    case EVT_CAGE_FW_UPDATE:
    case EVT_DISK_PRESENT:
        // A record shorter than its type needs is reported as a coding bug and dropped unread.
        if (evt->total_len < needed_length(evt->type)) {
            vlk_coding_bug(3, "wuxo", 1399, "Invalid ACL event: record too short\n");
            return;
        }
        // Every accepted type, state changes included, has its WWN read at evt_acl_t's offset;
        // memcpy avoids an unaligned read.
        memcpy(&pd_wwn, reinterpret_cast<const vlk_u8 *>(evt) + offsetof(evt_acl_t, acl_wwn), sizeof(pd_wwn));
        break;
    case EVT_ONLINE_UPGRADE:
        pd_wwn = ALL_DRIVES;
        break;
    default:
        vlk_coding_bug(3, "wuxo", 1398, "Invalid event type for ACL\n");
        return;
    }

    mc_request<pdscmd_t> req(MCPD_SHOW_DIRECT);
    for (;;) {
        if (req) {
            // The spec selects all drives and is then narrowed to the event's WWN; the upgrade
            // event keeps all.
            pdspec_all(&req->pscmd_spec);
            if (pd_wwn != ALL_DRIVES)
                req->pscmd_spec.ps_wwn = pd_wwn;
            if (vlkcall(req.addr()) == 0)
                break;
            wuxo_log(WUXO_ERROR, "Cannot process ACL event: showpdfailed -- %s\n", req->mc.mc_ertxt);
        } else {
            wuxo_log(WUXO_ERROR, "Cannot process ACL event: showpdfailed -- %s\n", "request allocation failed");
        }
        // The show is retried without limit, RETRY_PAUSE apart, and a request that could not be
        // allocated is made anew after the pause.
        vlk_sleep(RETRY_PAUSE);
        if (!req)
            req.reset(MCPD_SHOW_DIRECT);
    }

    if (pd_wwn == ALL_DRIVES) {
        // For an online upgrade, each valid drive for which disk_wuxo holds is stamped with the
        // cause "system_upgrade".
        for (vlk_u32 i = 0; i < req->pscmd_count; i++) {
            disk_t *pd = &req->pscmd_disks[i];
            if (disk_valid(pd) && disk_wuxo(pd)) {
                wuxo_log(WUXO_PROGRESS, "ACL event received. %s.", row->desc);
                write_acl(pd, row->desc);
            }
        }
        return;
    }
    // Only the event's own drive: a WWN of 0 selects no drive in particular, and an answer that
    // does not hold the event's drive is as good as an empty one.
    disk_t *pd = nullptr;
    // The search stops at the first drive with the event's WWN.
    for (vlk_u32 i = 0; i < req->pscmd_count && !pd; i++) {
        if (req->pscmd_disks[i].d_wwn == pd_wwn)
            pd = &req->pscmd_disks[i];
    }
    if (!pd || !disk_valid(pd) || !disk_wuxo(pd))
        return;
    if (evt->type == EVT_DISK_STATE_CHANGE) {
        evt_dskstc_t sc;
        memcpy(&sc, evt, sizeof(sc));
        // A drive that became invalid is pulled first and then stamped like any other.
        if (sc.dskstc_newstate == PDS_INVALID)
            immediate_pull(pd);
        char cause[100];
        // The cause is the old state, an arrow, the new state and the reason in parentheses, cut
        // to 99 characters.
        snprintf(cause, sizeof(cause), "%s->%s(%s)", findtext(disk_state_xlat, (int)sc.dskstc_oldstate),
                 findtext(disk_state_xlat, (int)sc.dskstc_newstate), findtext(dskstc_reason_xlat, sc.dskstc_reason));
        wuxo_log(WUXO_PROGRESS, "ACL event received. pd %016llX. %s.", (unsigned long long)pd_wwn, cause);
        write_acl(pd, cause);
    } else {
        // Other types use their row's text; EVT_DISK_PRESENT, for example, is stamped
        // "disk_present".
        wuxo_log(WUXO_PROGRESS, "ACL event received. pd %016llX. %s.", (unsigned long long)pd_wwn, row->desc);
        write_acl(pd, row->desc);
    }
}
