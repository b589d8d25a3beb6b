// The one log function and the time-stamp formatters.
#include <cstdarg>
#include <cstdio>

#include "settings.h"
#include "vlk_clock.h"
#include "vlk_sys.h"

void wuxo_log(int level, const char *format, ...)
{
    if (level > log_level)
        return;
    char msg[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof(msg), format, ap);
    va_end(ap);

    time_t now = vlk_time();
    struct tm tm;
    char stamp[32] = "";
    localtime_r(&now, &tm);
    strftime(stamp, sizeof(stamp), vlk_dtformat, &tm);
    // One formatted print per line: stdio's own stream lock keeps lines of two threads apart.
    printf("%s {%d} %s\n", stamp, vlk_getpid(), msg);
    fflush(stdout);
}

void get_time_local(time_t t, char *tbuf, size_t size)
{
    struct tm tm;
    localtime_r(&t, &tm);
    if (strftime(tbuf, size, wuxo_dtformat, &tm) == 0 && size > 0)
        tbuf[0] = '\0';
}

void get_time_global(time_t t, char *tbuf, size_t size)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    if (strftime(tbuf, size, wuxo_dtformat, &tm) == 0 && size > 0)
        tbuf[0] = '\0';
}
