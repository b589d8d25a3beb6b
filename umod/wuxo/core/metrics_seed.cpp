// The metrics at start: seeded from the repository before the first slot, then kept fresh by a
// ticker thread through slots that hold for long and cycles that the touch file suspends.
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "collect/eligibility.h"
#include "mcall_request.h"
#include "metrics.h"
#include "record/prtable.h"
#include "settings.h"
#include "vlk_clock.h"
#include "vlk_docdb.h"

static const unsigned METRICS_TICK = 30;  // seconds between the ticker's writes

// The eligible drives this node pulls, from one disk show; nothing when the call fails (the first
// slot asks again).
static void seed_primary_drives(void)
{
    mc_request<pdscmd_t> req(MCPD_SHOW);
    if (!req)
        return;
    pdspec_all(&req->pscmd_spec);
    if (vlkcall(req.addr()) != 0)
        return;
    // The first slot asks the same of the same drives and logs what it finds: not twice.
    int level = log_level;
    log_level = -1;
    std::vector<vlk_u64> wwns;
    for (vlk_u32 i = 0; i < req->pscmd_count; i++) {
        const disk_t *pd = &req->pscmd_disks[i];
        if (disk_valid(pd) && disk_primarynode(pd) == mynode && disk_wuxo(pd))
            wwns.push_back(pd->d_wwn);
    }
    log_level = level;
    metrics_primary_drives(wwns.data(), wwns.size());
}

static void seed_record(const char *key, int keylen, const void *value, vlk_u32 len, void *)
{
    char text[20];
    log_rec_t rec;
    if (keylen != 16 || len != sizeof(rec))
        return;
    memcpy(text, key, 16);
    text[16] = '\0';
    char *end = nullptr;
    vlk_u64 wwn = strtoull(text, &end, 16);
    if (end != text + 16)
        return;
    memcpy(&rec, value, sizeof(rec));
    metrics_record(wwn, &rec);
}

void metrics_seed(time_t started)
{
    metrics_started(started, cycle);
    if (!metrics_wanted())
        return;
    seed_primary_drives();
    scan_table("wuxo", seed_record, nullptr);
    metrics_write();
}

// A thread of the daemon's own, not the platform's: it makes no platform call but the clock's.
void metrics_start_ticker(void)
{
    if (!metrics_wanted())
        return;
    std::thread([] {
        for (;;) {
            vlk_sleep(METRICS_TICK);
            metrics_write();
        }
    }).detach();
}
