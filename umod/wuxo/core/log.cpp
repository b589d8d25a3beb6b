// The one log function and the time-stamp formatters.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings.h"
#include "vlk_clock.h"
#include "vlk_sys.h"

// What a time that cannot be converted or formatted prints as.
static const char TIME_PLACEHOLDER[] = "invalid-time";

// Copies `in` into `out` (of `size` bytes), control and non-ASCII bytes written as \xNN so that a
// corrupted identity field cannot garble the log or forge a line; tabs stay as they are, and so
// does a newline that ends the message (some messages end with one).
static void escape_unprintable(const char *in, char *out, size_t size)
{
    size_t used = 0;
    for (const unsigned char *p = (const unsigned char *)in; *p; p++) {
        bool plain = (*p >= 0x20 && *p < 0x7F) || *p == '\t' || (*p == '\n' && p[1] == '\0');
        size_t need = plain ? 1 : 4;
        if (used + need >= size)
            break;
        if (plain)
            out[used] = (char)*p;
        else
            snprintf(out + used, 5, "\\x%02X", *p);
        used += need;
    }
    out[used] = '\0';
}

// The syslog priority of each level, for the journal: ALERT alert, EVENT notice, ERROR err,
// PROGRESS info, DEBUG debug.
static const int JOURNAL_PRIORITY[] = {1, 5, 3, 6, 7};

// Standard output is a stream to the journal: JOURNAL_STREAM names its device and inode (a child
// inherits the variable with other output, so both must match).
static bool stdout_is_journal(void)
{
    const char *stream = getenv("JOURNAL_STREAM");
    if (!stream || !*stream)
        return false;
    unsigned long long dev = 0, ino = 0;
    char rest;
    if (sscanf(stream, "%llu:%llu%c", &dev, &ino, &rest) != 2)
        return false;
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && (unsigned long long)st.st_dev == dev &&
           (unsigned long long)st.st_ino == ino;
}

void wuxo_log(int level, const char *format, ...)
{
    if (level > log_level)
        return;
    char raw[LOG_MSG_SIZE];
    va_list ap;
    va_start(ap, format);
    vsnprintf(raw, sizeof(raw), format, ap);
    va_end(ap);

    // "<stamp> {<pid>} " changes once a second: each thread formats it again only then.
    thread_local time_t prefix_time = -1;
    thread_local int prefix_pid = -1;
    thread_local char prefix[TIME_TEXT_SIZE + 16] = "";
    thread_local size_t prefix_len = 0;
    time_t now = vlk_time();
    int pid = vlk_getpid();
    if (now != prefix_time || pid != prefix_pid) {
        char stamp[TIME_TEXT_SIZE];
        struct tm tm;
        if (!localtime_r(&now, &tm) || strftime(stamp, sizeof(stamp), vlk_dtformat, &tm) == 0)
            snprintf(stamp, sizeof(stamp), "%s", TIME_PLACEHOLDER);
        int n = snprintf(prefix, sizeof(prefix), "%s {%d} ", stamp, pid);
        prefix_len = n < 0 ? 0 : std::min((size_t)n, sizeof(prefix) - 1);
        prefix_time = now;
        prefix_pid = pid;
    }
    // The whole line in one buffer and one call: stdio's own stream lock keeps lines of two threads
    // apart.
    // In the journal each line starts with its priority ("<3>"), which the journal takes off.
    char line[3 + sizeof(prefix) + LOG_MSG_SIZE + 1];
    size_t head = 0;
    if (level >= 0 && level <= WUXO_DEBUG && stdout_is_journal()) {
        line[head++] = '<';
        line[head++] = (char)('0' + JOURNAL_PRIORITY[level]);
        line[head++] = '>';
    }
    memcpy(line + head, prefix, prefix_len);
    escape_unprintable(raw, line + head + prefix_len, LOG_MSG_SIZE);
    size_t len = head + prefix_len + strlen(line + head + prefix_len);
    line[len++] = '\n';
    fwrite(line, 1, len, stdout);
    fflush(stdout);
}

// A time beyond what the calendar conversion holds gives the placeholder, never an unset tm.
static void format_time(struct tm *(*convert)(const time_t *, struct tm *), time_t t, char *tbuf, size_t size)
{
    if (size == 0)
        return;
    struct tm tm;
    if (!convert(&t, &tm) || strftime(tbuf, size, wuxo_dtformat, &tm) == 0)
        snprintf(tbuf, size, "%s", TIME_PLACEHOLDER);
}

void get_time_local(time_t t, char *tbuf, size_t size) { format_time(localtime_r, t, tbuf, size); }

void get_time_global(time_t t, char *tbuf, size_t size) { format_time(gmtime_r, t, tbuf, size); }
