// Dump file naming and removal of a node's previous dump of a drive.
#pragma once

#include <cstddef>
#include <ctime>

#include "record/prtable.h"
#include "vlk_mcall.h"

// A dump is written under its name plus this suffix and renamed to its name once complete; the
// removal by serial number finds a leftover like any other dump of the drive.
extern const char DUMP_TEMP_SUFFIX[];
// What a failed pull wrote is kept under its dump name plus this suffix: never under the final
// name, and found by the removal by serial number like any other dump of the drive.
extern const char DUMP_PARTIAL_SUFFIX[];
// Dumps hold drive internals: read and written by the daemon, read by the dump directory's group
// (support staff, through the directory's set-group-ID bit), by nobody else. The directory is
// made LOGDUMP_DIR_MODE (0750).
enum { DUMP_FILE_MODE = 0640 };

// The dump name; bytes of the identity fields that cannot stand in a file name become '-'.
void get_logdump_fname(const disk_t *pd, char *fname, time_t t);
// The part of a dump name that names the drive, "_UDU_<serial>_<product>_", as the name holds it.
enum { DUMP_KEY_SIZE = 64 };
void get_dump_drive_key(const char *d_sn, const char *d_devid, char *key, size_t size);
// Deletes every dump of the drive with this serial number and product identifier.
void remove_log_file(const char *d_sn, const char *d_devid);
// Removes this node's dump of the drive before a due pull that this node does not make. A record
// that could not be read removes nothing: the repository did not say that no dump is recorded.
void remove_stale_log(int pr_status, const char *key, log_rec_t *rec, vlk_u32 reclen, disk_t *pd);
// After a pull whose time the record now holds: removes the dump it replaced (named by the pull
// time the record held before, `replaced`, 0 for none), then every other dump of the drive by
// serial number (leftovers of failed, killed or unrecorded pulls). The new dump `ftime` stays.
void remove_replaced_dump(disk_t *pd, time_t replaced, time_t ftime);
