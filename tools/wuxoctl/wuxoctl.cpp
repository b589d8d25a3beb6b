// wuxoctl: the operator's view of drive log collection, through the platform operations.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/mcall_request.h"
#include "core/settings.h"
#include "drive_status.h"
#include "event_record.h"
#include "platform.h"
#include "status_output.h"
#include "vlk_clock.h"
#include "vlk_cxx.h"
#include "vlk_evt.h"
#include "vlk_sys.h"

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

// The system's drive of this WWN through the disk-show call, or nothing.
std::optional<disk_t> find_drive(uint64_t wwn)
{
    mc_request<pdscmd_t> req(MCPD_SHOW_DIRECT);
    if (!req)
        throw std::runtime_error("disk-show request allocation failed");
    pdspec_all(&req->pscmd_spec);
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
    try {
        uint32_t type = tools::event_type(args[0]);
        tools::EventFields f = tools::event_fields(type, std::vector<std::string>(args.begin() + 1, args.end()));
        f.node = vlk_this_node();
        if (f.wwn) {
            // An event for a drive the system does not have would be dropped by the master unseen.
            std::optional<disk_t> pd = find_drive(*f.wwn);
            if (!pd) {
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
    if (master < 0)
        throw std::runtime_error("the master node cannot be told now");
    int self = vlk_this_node();
    printf("node %d is master; this is node %d%s\n", master, self, master == self ? ", the master" : "");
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
        {"event", "event TYPE [wwn=W] [old=S] [new=S] [reason=R]",
         "queue an event for the master to handle, e.g. after a firmware update by hand; TYPE is a "
         "number or one of admitpd drive_fw cage_fw upgrade present state servicemag unknown",
         cmd_event},
        {"master", "master", "which node is master now", cmd_master},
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
