// Process-wide settings, globals and the log output of the daemon.
#pragma once

#include <ctime>

#include "vlk_evt.h"
#include "vlk_types.h"

#define WUXO_VERSION "2.0"

// Message levels.
enum { WUXO_ALERT = 0, WUXO_EVENT = 1, WUXO_ERROR = 2, WUXO_PROGRESS = 3, WUXO_DEBUG = 4 };

extern int log_level;
extern double cycle;
extern int interactive;
extern int mynode;
extern double slot_intv;
extern char sys_sn[16];
extern evt_consumer_handle_t acl_evt_handle;

extern int SLEEP_FOR_SYSMGR;
extern int PR_NUM_RETRY;
extern int PR_SLEEP_TIME;
extern int LOGDUMP_DIR_MODE;
extern const char delim[2];
extern int ALLOC_LEN;
extern int LOG_SIZE_SEAGATE;
extern int MAX_LOG_SIZE;

// Pauses and time-outs that several steps share.
enum {
    RETRY_PAUSE = 5,           // seconds between tries of a platform service that is not ready
    ACL_RETRY_PAUSE = 10,      // seconds before the second LOG SELECT of a stamp
    DOCDB_TIMEOUT_MS = 30000,  // time-out of every drive command
};
// Fixed buffer sizes of the log output and the text of a time.
enum { LOG_MSG_SIZE = 512, TIME_TEXT_SIZE = 32 };

extern const char *const wuxo_dtformat;
extern const char *const helptext[];

// The fixed paths of the daemon, as this process sees them.
#define LOGDUMP_DIR_PATH "/common/tmp/wuxo/"
#define NOWUXO_TOUCHFILE_PATH "/var/opt/vlk/touchfiles/nowuxo"
const char *logdump_dir(void);
const char *nowuxo_touchfile(void);

int init(int argc, char **argv);
// A -C argument in days as the cycle in seconds; false when it is no number of days that gives a
// cycle from one second to what a sleep holds.
bool parse_cycle_days(const char *arg, double *seconds);
void wuxo_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void help(const char *text, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void death(const char *text, ...) __attribute__((format(printf, 1, 2)));
void get_time_local(time_t t, char *tbuf, size_t size);
void get_time_global(time_t t, char *tbuf, size_t size);
