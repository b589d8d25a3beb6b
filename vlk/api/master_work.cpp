/*
 * Keeps a per-thread flag that fetching an event sets, and refuses a drive command from a flagged
 * thread while the platform reports that mastership is not held, answering the request itself as a
 * failure.
 */
#include "master_work.h"

#include <cstdio>
#include <cstring>

#include "../platform.h"

namespace vlk {

namespace {
// This flag is per thread, so other threads are never refused, and once set it is never cleared.
thread_local bool works_as_master = false;
}

void note_master_thread()
{
    works_as_master = true;
}

bool refused_for_lost_mastership(const disk_t *pd, docdb_t *dc)
{
    if (!works_as_master || platform().mastership->holding())
        return false;
    // Flushing stdout first keeps earlier output ahead of the warning.
    fflush(stdout);
    fprintf(stderr, "vlk: command %02X to drive %016llX not sent: this node's mastership may have run out\n",
            dc->dc_cdb[0], (unsigned long long)pd->d_wwn);
    fflush(stderr);
    snprintf(dc->dc_hdr.io_ertxt, sizeof(dc->dc_hdr.io_ertxt), "%s", "not sent: mastership lost");
    memset(dc->dc_sense, 0, sizeof(dc->dc_sense));
    dc->dc_xferedlen = 0;
    dc->dc_status = TE_FAIL;
    return true;
}

}  // namespace vlk
