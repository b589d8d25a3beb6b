// wuxoctl: the operator's view of drive log collection, through the platform operations.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/settings.h"
#include "drive_status.h"
#include "status_output.h"
#include "vlk_clock.h"

namespace {

struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Command {
    const char *name;
    const char *synopsis;
    const char *help;
    std::function<int(const std::vector<std::string> &)> run;
};

int cmd_status(const std::vector<std::string> &args)
{
    double cycle_seconds = 2419200.0;
    bool json = false, overdue_only = false;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--json") {
            json = true;
        } else if (args[i] == "--overdue") {
            overdue_only = true;
        } else if (args[i] == "-C") {
            if (i + 1 >= args.size())
                throw Usage("-C needs a number of days");
            if (!parse_cycle_days(args[++i].c_str(), &cycle_seconds))
                throw Usage("-C <system cycle> must be a positive number of days, not " + args[i]);
        } else {
            throw Usage("unknown argument: " + args[i]);
        }
    }
    wuxoctl::SystemStatus s = wuxoctl::collect_status(cycle_seconds, vlk_time());
    std::string out = json ? wuxoctl::status_json(s, overdue_only) : wuxoctl::status_text(s, overdue_only);
    fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

const std::vector<Command> &commands();

void print_help(FILE *to)
{
    fprintf(to, "usage: wuxoctl COMMAND [ARGS]\n\ncommands:\n");
    for (const Command &c : commands())
        fprintf(to, "  %-44s %s\n", c.synopsis, c.help);
    fprintf(to, "\n'wuxoctl COMMAND --help' tells more of one command.\n");
}

const std::vector<Command> &commands()
{
    static const std::vector<Command> table = {
        {"status", "status [-C DAYS] [--json] [--overdue]",
         "every drive's collection at a glance; -C is the daemon's cycle (default 28 days); overdue "
         "and never-pulled drives first",
         cmd_status},
    };
    return table;
}

}  // namespace

int main(int argc, char **argv)
{
    log_level = -1;  // the daemon's own lines (eligibility details) are not for this tool's output
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        print_help(stderr);
        return 2;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        print_help(stdout);
        return 0;
    }
    for (const Command &c : commands()) {
        if (args[0] != c.name)
            continue;
        std::vector<std::string> rest(args.begin() + 1, args.end());
        if (!rest.empty() && (rest[0] == "--help" || rest[0] == "-h")) {
            printf("usage: wuxoctl %s\n  %s\n", c.synopsis, c.help);
            return 0;
        }
        try {
            return c.run(rest);
        } catch (const Usage &e) {
            fprintf(stderr, "wuxoctl %s: %s\nusage: wuxoctl %s\n", c.name, e.what(), c.synopsis);
            return 2;
        } catch (const std::exception &e) {
            fprintf(stderr, "wuxoctl %s: %s\n", c.name, e.what());
            return 1;
        }
    }
    fprintf(stderr, "wuxoctl: unknown command: %s\n", args[0].c_str());
    print_help(stderr);
    return 2;
}
