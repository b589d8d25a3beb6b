// Dump files: one per pull, named after the system, the drive and the pull time in UTC.
#include "dumpfile.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/settings.h"

void get_logdump_fname(const disk_t *pd, char *fname, time_t t)
{
    char tbuf[32];
    get_time_global(t, tbuf, sizeof(tbuf));
    snprintf(fname, 128, "%s%s%s%.*s%s%s%s%.*s%s%.*s%s%s", logdump_dir(), sys_sn, delim,
             (int)sizeof(pd->d_vendor_id), pd->d_vendor_id, delim, "UDU", delim, (int)sizeof(pd->d_serial_num),
             pd->d_serial_num, delim, (int)sizeof(pd->d_devid), pd->d_devid, delim, tbuf);
}

void remove_log_file(const char *d_sn)
{
    const char *dir = logdump_dir();
    if (d_sn[0] == '\0') {
        // Every name contains the empty text: removing by it would delete every drive's dumps.
        wuxo_log(WUXO_ERROR, "Not removing log files by an empty serial number");
        return;
    }
    // Only the daemon's own dumps of this drive: the serial number field of the dump name.
    char pattern[64];
    snprintf(pattern, sizeof(pattern), "%sUDU%s%s%s", delim, delim, d_sn, delim);

    DIR *dp = opendir(dir);
    if (!dp) {
        wuxo_log(WUXO_ERROR, "Couldn't open log dir: %s", dir);
        return;
    }
    while (struct dirent *de = readdir(dp)) {
        if (!strstr(de->d_name, pattern))
            continue;
        wuxo_log(WUXO_PROGRESS, "Remove using serial number");
        char path[128];
        if (snprintf(path, sizeof(path), "%s%s", dir, de->d_name) >= (int)sizeof(path)) {
            wuxo_log(WUXO_ERROR, "Error accessing file %s%s.", dir, de->d_name);
            continue;
        }
        if (access(path, F_OK) != 0) {
            wuxo_log(WUXO_ERROR, "Error accessing file %s.", path);
        } else if (remove(path) != 0) {
            int err = errno;
            wuxo_log(WUXO_ERROR, "Error removing file %s. Error %d: %s.", path, err, strerror(err));
        }
    }
    closedir(dp);
}

namespace {
struct removed_dump {
    time_t time;
};
}  // namespace

// Clears this node's pair when it still names the dump that was just removed.
static bool clear_removed_time(log_rec_t *rec, void *arg)
{
    auto *r = static_cast<removed_dump *>(arg);
    for (int i = 0; i < 2; i++) {
        if (rec->node[i] == mynode && rec->time[i] != 0) {
            if (rec->time[i] != r->time)
                return false;
            rec->time[i] = 0;
            return true;
        }
    }
    return false;
}

void remove_stale_log(int pr_status, const char *key, log_rec_t *rec, vlk_u32 reclen, disk_t *pd)
{
    bool success = false;
    if (pr_status == 0) {
        for (int i = 0; i < 2; i++) {
            if (rec->node[i] != mynode || rec->time[i] == 0)
                continue;
            char name[128] = {0};
            get_logdump_fname(pd, name, rec->time[i]);
            wuxo_log(WUXO_PROGRESS, "Removing old file using PR");
            if (access(name, F_OK) != 0) {
                wuxo_log(WUXO_ERROR, "Error accessing file %s.", name);
            } else if (remove(name) != 0) {
                int err = errno;
                wuxo_log(WUXO_ERROR, "Error removing file %s. Error %d: %s.", name, err, strerror(err));
            } else {
                success = true;
                removed_dump r{rec->time[i]};
                rec->time[i] = 0;
                modify_pr_entry_wuxo(key, rec, reclen, clear_removed_time, &r);
            }
            break;
        }
    }
    if (!success)
        remove_log_file(pd->d_serial_num);
}
