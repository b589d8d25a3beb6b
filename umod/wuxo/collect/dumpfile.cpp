// Dump files: one per pull, named after the system, the drive and the pull time in UTC.
#include "dumpfile.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/settings.h"

const char DUMP_TEMP_SUFFIX[] = ".part";
const char DUMP_PARTIAL_SUFFIX[] = ".partial";

// A byte that cannot stand in one file name component, or would garble a listing or a log line.
static bool unfit_for_name(unsigned char c)
{
    return c == '/' || c < 0x20 || c == 0x7F;
}

// Appends at most `max` bytes of `field` (up to its terminator), each byte unfit for a file name
// replaced with '-', keeping `out` (of `size` bytes) terminated.
static void append_name_field(char *out, size_t size, const char *field, size_t max)
{
    size_t used = strlen(out);
    for (size_t i = 0; i < max && field[i] != '\0' && used + 1 < size; i++)
        out[used++] = unfit_for_name((unsigned char)field[i]) ? '-' : field[i];
    out[used] = '\0';
}

static void append_text(char *out, size_t size, const char *text)
{
    append_name_field(out, size, text, size);
}

void get_logdump_fname(const disk_t *pd, char *fname, time_t t)
{
    const size_t size = 128;
    char tbuf[TIME_TEXT_SIZE];
    get_time_global(t, tbuf, sizeof(tbuf));
    snprintf(fname, size, "%s", logdump_dir());
    append_name_field(fname, size, sys_sn, sizeof(sys_sn));
    append_text(fname, size, delim);
    append_name_field(fname, size, pd->d_vendor_id, sizeof(pd->d_vendor_id));
    append_text(fname, size, delim);
    append_text(fname, size, "UDU");
    append_text(fname, size, delim);
    append_name_field(fname, size, pd->d_serial_num, sizeof(pd->d_serial_num));
    append_text(fname, size, delim);
    append_name_field(fname, size, pd->d_devid, sizeof(pd->d_devid));
    append_text(fname, size, delim);
    append_text(fname, size, tbuf);
}

void get_dump_drive_key(const char *d_sn, const char *d_devid, char *key, size_t size)
{
    snprintf(key, size, "%sUDU%s", delim, delim);
    append_name_field(key, size, d_sn, sizeof(disk_t::d_serial_num));
    append_text(key, size, delim);
    append_name_field(key, size, d_devid, sizeof(disk_t::d_devid));
    append_text(key, size, delim);
}

// Deletes every dump of the drive but `keep` (a full path, or none).
static void sweep_by_serial(const char *d_sn, const char *d_devid, const char *keep)
{
    const char *dir = logdump_dir();
    if (d_sn[0] == '\0') {
        // Every name contains the empty text: removing by it would delete every drive's dumps.
        wuxo_log(WUXO_ERROR, "Not removing log files by an empty serial number");
        return;
    }
    // Only the daemon's own dumps of this drive: the serial number and product identifier fields
    // of the dump name, so that serial "SNX" does not match another drive's "SNX_1".
    char pattern[DUMP_KEY_SIZE];
    get_dump_drive_key(d_sn, d_devid, pattern, sizeof(pattern));

    DIR *dp = opendir(dir);
    if (!dp) {
        wuxo_log(WUXO_ERROR, "Couldn't open log dir: %s", dir);
        return;
    }
    while (struct dirent *de = readdir(dp)) {
        if (!strstr(de->d_name, pattern))
            continue;
        char path[128];
        if (snprintf(path, sizeof(path), "%s%s", dir, de->d_name) >= (int)sizeof(path)) {
            wuxo_log(WUXO_ERROR, "Error accessing file %s%s.", dir, de->d_name);
            continue;
        }
        if (keep && strcmp(path, keep) == 0)
            continue;
        wuxo_log(WUXO_PROGRESS, "Remove using serial number");
        if (access(path, F_OK) != 0) {
            wuxo_log(WUXO_ERROR, "Error accessing file %s.", path);
        } else if (remove(path) != 0) {
            int err = errno;
            wuxo_log(WUXO_ERROR, "Error removing file %s. Error %d: %s.", path, err, strerror(err));
        }
    }
    closedir(dp);
}

void remove_log_file(const char *d_sn, const char *d_devid)
{
    sweep_by_serial(d_sn, d_devid, nullptr);
}

// Removes the dump this node made at `t`, as the record names it; false when it was not there or
// could not be removed.
static bool remove_recorded_dump(disk_t *pd, time_t t)
{
    char name[128] = {0};
    get_logdump_fname(pd, name, t);
    wuxo_log(WUXO_PROGRESS, "Removing old file using PR");
    if (access(name, F_OK) != 0) {
        wuxo_log(WUXO_ERROR, "Error accessing file %s.", name);
        return false;
    }
    if (remove(name) != 0) {
        int err = errno;
        wuxo_log(WUXO_ERROR, "Error removing file %s. Error %d: %s.", name, err, strerror(err));
        return false;
    }
    return true;
}

void remove_replaced_dump(disk_t *pd, time_t replaced, time_t ftime)
{
    // The same second gives the same name: the new dump has already replaced the old one.
    if (replaced != 0 && replaced != ftime)
        remove_recorded_dump(pd, replaced);
    // Whatever else of the drive is left goes too (a partial or killed pull, a pull whose time
    // could not be recorded), so that one dump per drive is left once a pull is recorded.
    char kept[128] = {0};
    get_logdump_fname(pd, kept, ftime);
    sweep_by_serial(pd->d_serial_num, pd->d_devid, kept);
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
    if (pr_status != 0) {
        // Unknown is not none: the dump the record names may be the only one the drive has.
        wuxo_log(WUXO_PROGRESS, "Record of %s not read: no old file removed", key);
        return;
    }
    bool success = false;
    for (int i = 0; i < 2; i++) {
        if (rec->node[i] != mynode || rec->time[i] == 0)
            continue;
        if (remove_recorded_dump(pd, rec->time[i])) {
            success = true;
            removed_dump r{rec->time[i]};
            rec->time[i] = 0;
            modify_pr_entry_wuxo(key, rec, reclen, clear_removed_time, &r);
        }
        break;
    }
    if (!success)
        remove_log_file(pd->d_serial_num, pd->d_devid);
}
