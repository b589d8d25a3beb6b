// wuxoctl: the operator's view of drive log collection, through the platform operations.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/mcall_request.h"
#include "core/settings.h"
#include "drive_status.h"
#include "etcd_setup_auth.h"
#include "event_record.h"
#include "platform.h"
#include "status_output.h"
#include "vlk_clock.h"
#include "vlk_cxx.h"
#include "vlk_evt.h"
#include "vlk_sys.h"

namespace {

// Thrown for a refused command line. main catches it before std::exception, prints the command's
// synopsis and returns EXIT_USAGE.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One command: name is matched exactly against the first argument; synopsis and help feed
// print_help and 'COMMAND --help'; run gets the remaining arguments and returns the exit status.
struct Command {
    const char *name;
    const char *synopsis;
    const char *help;
    std::function<int(const std::vector<std::string> &)> run;
};

// Exit status of status: bits that a cron job or a monitoring check can test, as smartctl's.
enum : int {
    // main returns EXIT_FAILED and EXIT_USAGE for every command; only exit_bits ORs in the others,
    // so status can return e.g. 4|8 = 12.
    EXIT_FAILED = 1,    // the platform could not be asked
    EXIT_USAGE = 2,     // the command line was refused
    EXIT_OVERDUE = 4,   // some drive's latest pull is older than the cycle
    EXIT_FAILING = 8,   // some drive's last pull or stamp failed
    EXIT_NEVER = 16,    // some drive was never pulled though its primary node has run a whole cycle
};

// The columns a table may use: a terminal's width ($COLUMNS first, as shells set it), or no limit
// into a pipe or a file.
size_t output_width()
{
    // Not a terminal: 0 means no width limit, so piped output keeps whole cells.
    if (!isatty(STDOUT_FILENO))
        return 0;
    if (const char *c = getenv("COLUMNS")) {
        char *end = nullptr;
        // $COLUMNS counts only as a whole decimal from 1 to 99999 with nothing after it; "120x" or
        // "0" falls through to asking the terminal.
        long n = strtol(c, &end, 10);
        if (end != c && *end == '\0' && n > 0 && n < 100000)
            return (size_t)n;
    }
    struct winsize ws;
    // A reported width of 0 is treated as unknown, like a failed query.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    // A terminal whose width cannot be learned gets 80 columns.
    return 80;
}

// Adds each comma-separated state name to the selection, throwing Usage at the first unknown one.
// For "failing,overdue": from 0 finds the comma at 7 and takes "failing"; from 8 finds none and
// takes "overdue", then returns.
void add_states(const std::string &list, wuxoctl::Selection *sel)
{
    size_t from = 0;
    for (;;) {
        size_t comma = list.find(',', from);
        std::string name = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        wuxoctl::Collection c;
        if (!wuxoctl::collection_from_text(name, &c))
            throw Usage("no state \"" + name +
                        "\" (states: failing overdue never waiting pulled ineligible invalid)");
        sel->states.insert(c);
        if (comma == std::string::npos)
            return;
        from = comma + 1;
    }
}

// ORs one bit per state among the chosen drives only; the --state selection does not filter it.
// One overdue and two failing drives give 4|8 = 12.
int exit_bits(const wuxoctl::SystemStatus &s, const std::vector<size_t> &drives)
{
    int bits = 0;
    for (size_t i : drives) {
        switch (s.drives[i].collection) {
        case wuxoctl::Collection::Overdue:
            bits |= EXIT_OVERDUE;
            break;
        case wuxoctl::Collection::Failing:
            bits |= EXIT_FAILING;
            break;
        case wuxoctl::Collection::Never:
            bits |= EXIT_NEVER;
            break;
        default:
            break;
        }
    }
    return bits;
}

int cmd_status(const std::vector<std::string> &args)
{
    double given_cycle = 0;
    bool json = false, wide = false;
    std::string drive;
    wuxoctl::Selection sel;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--json") {
            json = true;
        } else if (args[i] == "--wide") {
            wide = true;
        } else if (args[i] == "--overdue") {
            // --overdue and --state add up: "--overdue --state waiting" selects four states.
            add_states("failing,overdue,never", &sel);
        } else if (args[i] == "--state") {
            if (i + 1 >= args.size())
                throw Usage("--state needs a state, or several joined by commas");
            add_states(args[++i], &sel);
        } else if (args[i] == "-C") {
            if (i + 1 >= args.size())
                throw Usage("-C needs a number of days");
            // given_cycle stays 0 when -C is absent, and collect_status receives that 0.
            if (!parse_cycle_days(args[++i].c_str(), &given_cycle))
                throw Usage("-C <system cycle> must be a positive number of days, not " + args[i]);
        } else if (args[i].rfind("-", 0) != 0 && drive.empty()) {
            drive = args[i];
        } else {
            throw Usage("unknown argument: " + args[i]);
        }
    }
    // One snapshot at the current time feeds both the output and the exit bits.
    wuxoctl::SystemStatus s = wuxoctl::collect_status(given_cycle, vlk_time());
    std::vector<size_t> chosen;
    if (!drive.empty()) {
        chosen = wuxoctl::find_drives(s, drive);
        // A named drive that is not found is a failure (exit 1), not a usage error.
        if (chosen.empty())
            throw std::runtime_error("the system has no drive " + drive + " (a WWN, serial number or cage/mag/slot)");
    } else {
        for (size_t i = 0; i < s.drives.size(); i++)
            chosen.push_back(i);
    }
    std::string out;
    // With a named drive, --state only reaches the JSON form and --wide is ignored; --wide passes
    // width 0, the same as output into a pipe.
    if (json)
        out = wuxoctl::status_json(s, sel, drive.empty() ? nullptr : &chosen);
    else if (!drive.empty())
        out = wuxoctl::status_detail(s, chosen);
    else
        out = wuxoctl::status_text(s, sel, wide ? 0 : output_width());
    fwrite(out.data(), 1, out.size(), stdout);
    // A successful run still returns state bits, so a script sees 0 only when no chosen drive is
    // overdue, failing or never pulled.
    return exit_bits(s, chosen);
}

// The system's drive of this WWN through the disk-show call, or nothing.
std::optional<disk_t> find_drive(uint64_t wwn)
{
    mc_request<pdscmd_t> req(MCPD_SHOW_DIRECT);
    if (!req)
        throw std::runtime_error("disk-show request allocation failed");
    pdspec_all(&req->pscmd_spec);
    // Every spec field is set by pdspec_all and then narrowed to the WWN; the reply is still
    // scanned for an exact WWN match, so a reply listing other drives yields nothing.
    req->pscmd_spec.ps_wwn = wwn;
    if (vlkcall(req.addr()) != 0)
        throw std::runtime_error(std::string("disk-show failed: ") + req->mc.mc_ertxt);
    for (vlk_u32 i = 0; i < req->pscmd_count; i++)
        if (req->pscmd_disks[i].d_wwn == wwn)
            return req->pscmd_disks[i];
    return std::nullopt;
}

int cmd_event(const std::vector<std::string> &args)
{
    if (args.empty())
        throw Usage("which event? one of " + std::string(tools::event_type_names()) + " or a number");
    std::string bytes;
    // Only BadEvent from parsing becomes a usage error; a failed drive lookup stays a runtime
    // failure (exit 1).
    try {
        uint32_t type = tools::event_type(args[0]);
        tools::EventFields f = tools::event_fields(type, std::vector<std::string>(args.begin() + 1, args.end()));
        f.node = vlk_this_node();
        if (f.wwn) {
            // An event for a drive the system does not have would be dropped by the master unseen.
            std::optional<disk_t> pd = find_drive(*f.wwn);
            if (!pd) {
                // 16 hex digits and the terminator fit in 20 bytes; upper-case and zero-padded, as
                // read_drive_record forms record keys.
                char w[20];
                snprintf(w, sizeof(w), "%016llX", (unsigned long long)*f.wwn);
                throw std::runtime_error(std::string("the system has no drive ") + w);
            }
            f.pdid = pd->d_id;
        }
        bytes = tools::make_event_record(type, f);
    } catch (const tools::BadEvent &e) {
        throw Usage(e.what());
    }
    std::string name = vlk::platform().events->post(CONSUMER_ACL, bytes);
    // A negative master node only means it cannot be told now: the event is already queued, and
    // "?" is printed.
    int master = vlk_master_node();
    printf("queued %s: %s; node %s is master and handles it\n", name.c_str(),
           tools::describe_event_record(bytes).c_str(), master < 0 ? "?" : std::to_string(master).c_str());
    return 0;
}

int cmd_master(const std::vector<std::string> &args)
{
    if (!args.empty())
        throw Usage("no arguments");
    int master = vlk_master_node();
    // Unlike event, master fails (exit 1) when no master can be told.
    if (master < 0)
        throw std::runtime_error("the master node cannot be told now");
    int self = vlk_this_node();
    printf("node %d is master; this is node %d%s\n", master, self, master == self ? ", the master" : "");
    return 0;
}

// print_help uses the table, which is defined after it.
const std::vector<Command> &commands();

// `text` in lines of at most 78 columns, each indented by `indent` blanks.
void print_wrapped(FILE *to, const char *text, size_t indent)
{
    const size_t width = 78;
    std::string line;
    std::string word;
    auto flush_word = [&] {
        if (word.empty())
            return;
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            fprintf(to, "%*s%s\n", (int)indent, "", line.c_str());
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        word.clear();
    };
    for (const char *p = text; *p; p++) {
        if (*p == ' ')
            flush_word();
        else
            word += *p;
    }
    // The last word has no blank after it, and the last line has no overflow to print it.
    flush_word();
    if (!line.empty())
        fprintf(to, "%*s%s\n", (int)indent, "", line.c_str());
}

void print_help(FILE *to)
{
    fprintf(to, "usage: wuxoctl COMMAND [ARGS]\n\ncommands:\n");
    for (const Command &c : commands()) {
        fprintf(to, "  %s\n", c.synopsis);
        print_wrapped(to, c.help, 6);
    }
    // --version is handled in main, not in the table, so its help line is written here.
    fprintf(to, "  --version\n      wuxoctl's version and the JSON schema's\n");
    fprintf(to, "\n'wuxoctl COMMAND --help' tells more of one command.\n");
}

const std::vector<Command> &commands()
{
    // Built once on first call; C++ makes that initialisation thread-safe.
    static const std::vector<Command> table = {
        {"status", "status [DRIVE] [--state S[,S...]] [--overdue] [--json] [--wide] [-C DAYS]",
         "every drive's collection at a glance, failing, overdue and never-pulled drives first, or one "
         "DRIVE (WWN, serial or cage/mag/slot) in detail; --state shows only drives in those states "
         "(failing overdue never waiting pulled ineligible invalid), --overdue those needing attention "
         "(failing,overdue,never); the cycle is the one the daemons published, or -C DAYS; exit status "
         "adds 4 for an overdue, 8 for a failing and 16 for a never-pulled drive",
         cmd_status},
        {"event", "event TYPE [wwn=W] [old=S] [new=S] [reason=R]",
         "queue an event for the master to handle, e.g. after a firmware update by hand; TYPE is a "
         "number or one of admitpd drive_fw cage_fw upgrade present state servicemag unknown",
         cmd_event},
        {"master", "master", "which node is master now", cmd_master},
        {"etcd-setup-auth", wuxoctl::ETCD_SETUP_AUTH_SYNOPSIS, wuxoctl::ETCD_SETUP_AUTH_HELP,
         [](const std::vector<std::string> &args) {
             // etcd_setup_auth reports bad arguments as invalid_argument, turned into Usage so
             // main prints the synopsis and exits 2.
             try {
                 return wuxoctl::etcd_setup_auth(args);
             } catch (const std::invalid_argument &e) {
                 throw Usage(e.what());
             }
         }},
    };
    return table;
}

}  // namespace

int main(int argc, char **argv)
{
    // Set before any command runs, since status calls into the daemon's code.
    log_level = -1;  // the daemon's own lines (eligibility details) are not for this tool's output
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        print_help(stderr);
        // No arguments: help goes to stderr with exit 2, the same value as EXIT_USAGE.
        return 2;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        print_help(stdout);
        return 0;
    }
    if (args[0] == "--version") {
        printf("wuxoctl %s (JSON schema %d)\n", WUXO_VERSION, wuxoctl::JSON_SCHEMA_VERSION);
        return 0;
    }
    for (const Command &c : commands()) {
        if (args[0] != c.name)
            continue;
        std::vector<std::string> rest(args.begin() + 1, args.end());
        // --help is recognised only right after the command name; elsewhere it is passed to the
        // command, and status refuses it as unknown.
        if (!rest.empty() && (rest[0] == "--help" || rest[0] == "-h")) {
            printf("usage: wuxoctl %s\n", c.synopsis);
            print_wrapped(stdout, c.help, 2);
            return 0;
        }
        try {
            return c.run(rest);
        } catch (const Usage &e) {
            fprintf(stderr, "wuxoctl %s: %s\nusage: wuxoctl %s\n", c.name, e.what(), c.synopsis);
            return EXIT_USAGE;
        } catch (const std::exception &e) {
            fprintf(stderr, "wuxoctl %s: %s\n", c.name, e.what());
            return EXIT_FAILED;
        }
    }
    // Also reached by options such as "-v" that are neither help nor --version.
    fprintf(stderr, "wuxoctl: unknown command: %s\n", args[0].c_str());
    print_help(stderr);
    return 2;
}
