// Dump file naming and removal of a node's previous dump of a drive.
#pragma once

#include <cstddef>
#include <ctime>

#include "record/prtable.h"
#include "vlk_mcall.h"

// A dump is written under its name plus this suffix and renamed to its name once complete; the
// removal by serial number finds a leftover like any other dump of the drive.
extern const char DUMP_TEMP_SUFFIX[];

// The dump name; bytes of the identity fields that cannot stand in a file name become '-'.
void get_logdump_fname(const disk_t *pd, char *fname, time_t t);
// The part of a dump name that names the drive, "_UDU_<serial>_<product>_", as the name holds it.
enum { DUMP_KEY_SIZE = 64 };
void get_dump_drive_key(const char *d_sn, const char *d_devid, char *key, size_t size);
// Deletes every dump of the drive with this serial number and product identifier.
void remove_log_file(const char *d_sn, const char *d_devid);
void remove_stale_log(int pr_status, const char *key, log_rec_t *rec, vlk_u32 reclen, disk_t *pd);
