// Command line and process-wide settings.
#include "settings.h"

#include <getopt.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vlk_sys.h"

int log_level = 4;
double cycle = 2419200.0;  // 28 days
int interactive = 0;
int mynode = -1;
double slot_intv = 0;
char sys_sn[16] = "";
evt_consumer_handle_t acl_evt_handle = nullptr;

int SLEEP_FOR_SYSMGR = 10;
int PR_NUM_RETRY = 8;
int PR_SLEEP_TIME = 60;
int LOGDUMP_DIR_MODE = 0750;  // dumps hold drive internals: owner and group only
const char delim[2] = "_";
int ALLOC_LEN = 262144;
int LOG_SIZE_SEAGATE = 262144;
int MAX_LOG_SIZE = 4194304;

const char *const wuxo_dtformat = "%Y-%m-%d_%T_%Z";

const char *const helptext[] = {
    "Usage: wuxo [options]\n",
    "\n",
    "Options:\n",
    "\n",
    "   -h                  -- Print help and exit\n",
    "   -C <system cycle>   -- Set system cycle time in days\n",
    "   -f                  -- Show directory where log files are stored\n",
    "   -l <log level>      -- From 1 to 4\n",
    "                          0 -- ALERT\n",
    "                          1 -- EVENT\n",
    "                          2 -- ERROR\n",
    "                          3 -- PROGRESS\n",
    "                          4 -- DEBUG",
    "\n",
    nullptr,
};

const char *logdump_dir(void) { return vlk_path(LOGDUMP_DIR_PATH); }
const char *nowuxo_touchfile(void) { return vlk_path(NOWUXO_TOUCHFILE_PATH); }

void help(const char *text, ...)
{
    if (text) {
        va_list ap;
        va_start(ap, text);
        fputs("\n", stdout);
        vfprintf(stdout, text, ap);
        fputs("\n", stdout);
        va_end(ap);
    }
    for (int i = 0; helptext[i]; i++)
        fputs(helptext[i], stdout);
    fflush(stdout);
    exit(-1);
}

void death(const char *text, ...)
{
    char msg[LOG_MSG_SIZE];
    if (text) {
        size_t used = snprintf(msg, sizeof(msg), "Error: ");
        va_list ap;
        va_start(ap, text);
        vsnprintf(msg + used, sizeof(msg) - used, text, ap);
        va_end(ap);
        used = strlen(msg);
        snprintf(msg + used, sizeof(msg) - used, "\n");
    } else {
        snprintf(msg, sizeof(msg), "Fatal error\n");
    }
    fflush(stdout);
    fputs(msg, stderr);
    fflush(stderr);
    exit(-1);
}

// A -C argument must be a whole finite decimal number of days giving a cycle of at least one
// second (shorter ones would spin through slots of zero seconds) and at most what a sleep holds.
bool parse_cycle_days(const char *arg, double *seconds)
{
    char *end = nullptr;
    double days = strtod(arg, &end);
    if (end == arg || *end != '\0' || !std::isfinite(days))
        return false;
    double s = days * 86400.0;
    if (!(s >= 1.0 && s <= (double)UINT_MAX))
        return false;
    *seconds = s;
    return true;
}

// Whether option `opt` takes an argument in `optstring`.
static bool takes_argument(const char *optstring, int opt)
{
    const char *p = strchr(optstring, opt);
    return p && p[1] == ':';
}

// The next option word getopt will start on at or after `from`: it skips (and later moves) the
// words that are not options, and "--" ends the options.
static const char *next_option_word(int argc, char **argv, int from)
{
    for (int i = from; i < argc; i++) {
        if (strcmp(argv[i], "--") == 0)
            return nullptr;
        if (argv[i][0] == '-' && argv[i][1] != '\0')
            return argv[i];
    }
    return nullptr;
}

int init(int argc, char **argv)
{
    char startline[512];
    snprintf(startline, sizeof(startline), "WUXO Start:");

    util_expand_args(&argc, &argv);

    static const char optstring[] = "hfi:C:l:";
    optind = 1;
    int opt;
    // The argument word each option comes from, for the unknown-option message: getopt does not
    // say which word it is in while it is still inside a word of grouped options.
    const char *word = nullptr;
    size_t pos = 0;
    for (;;) {
        if (!word || word[pos] == '\0') {
            word = next_option_word(argc, argv, optind);
            pos = 1;
        }
        const char *opt_word = word;
        opt = getopt(argc, argv, optstring);
        if (opt == -1)
            break;
        if (word)
            pos = takes_argument(optstring, opt) ? strlen(word) : pos + 1;
        if (optarg && optarg[0] == '-')
            death("option %c requires an argument\n", opt);
        switch (opt) {
        case 'C':
            if (!parse_cycle_days(optarg, &cycle))
                help("-C <system cycle> must be a positive number of days, not %s", optarg);
            break;
        case 'f':
            printf("%s\n", logdump_dir());
            fflush(stdout);
            return 1;
        case 'h':
            help(nullptr);
        case 'i':
            interactive = 1;
            break;
        case 'l':
            log_level = atoi(optarg);
            if (log_level > 4 || log_level < 0)
                help("-l <log level> must be from 0 to 4, not %u", (unsigned)log_level);
            break;
        default:
            death("unknown option: %s\n", opt_word ? opt_word : argv[optind - 1]);
        }
    }
    if (optind < argc)
        help("Unknown argument: %s", argv[optind]);

    size_t used = strlen(startline);
    snprintf(startline + used, sizeof(startline) - used, " system cycle %4.4f hours, log level %d",
             cycle / 3600.0, log_level);
    wuxo_log(WUXO_PROGRESS, "%s", startline);
    return 0;
}
