// vlk-sim: describe, change and inspect a simulated storage system. Records, events and mastership
// go through the platform's operations, so they work on whichever back end the environment composes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command.h"

using namespace vlk_sim;

namespace {

const char USAGE_HEAD[] =
    "usage: vlk-sim [-d DIR] COMMAND [ARGS]\n"
    "  DIR is the simulated system's directory (default: $VLK_SIM_DIR)\n"
    "  vlk-sim COMMAND --help explains one command\n"
    "\n";

// Collects pointers to every command, group by group in this fixed order. The same order decides
// the help sections and the search order of find. Each group returns a function-local static
// vector, so the pointers stay valid.
std::vector<const Command *> all_commands()
{
    std::vector<const Command *> out;
    for (auto *group : {&description_commands, &fault_commands, &event_commands, &drive_record_commands,
                        &platform_call_commands, &repository_commands})
        for (const Command &c : group())
            out.push_back(&c);
    return out;
}

// The whole help: every command under its section, sections in the order they first appear.
std::string usage()
{
    // The first pass gathers distinct section titles in the order first seen. The second appends
    // each section's command help under its title, so a section shared by several groups prints as
    // one block.
    std::vector<std::string> sections;
    for (const Command *c : all_commands()) {
        bool known = false;
        for (const auto &s : sections)
            known = known || s == c->section;
        if (!known)
            sections.push_back(c->section);
    }
    std::string text = USAGE_HEAD;
    for (const auto &s : sections) {
        text += s + "\n";
        for (const Command *c : all_commands())
            if (s == c->section)
                text += c->help;
    }
    return text;
}

std::string command_usage(const Command &c)
{
    return std::string("usage: vlk-sim [-d DIR] ") + c.name + " ...\n" + c.help;
}

const Command *find(const std::string &name)
{
    for (const Command *c : all_commands())
        if (name == c->name)
            return c;
    return nullptr;
}

// Looks for --help or -h anywhere after the command name, so "vlk-sim fault add --help" shows
// fault's help without running it.
bool asks_help(const Args &args)
{
    for (size_t i = 1; i < args.size(); i++)
        if (args[i] == "--help" || args[i] == "-h")
            return true;
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    Args args(argv + 1, argv + argc);
    // -d is recognised only as the first word. It also sets VLK_SIM_DIR, so code that reads the
    // environment sees the same directory.
    if (args.size() >= 2 && args[0] == "-d") {
        sim_dir = args[1];
        args.erase(args.begin(), args.begin() + 2);
        setenv("VLK_SIM_DIR", sim_dir.c_str(), 1);
    } else if (const char *env = getenv("VLK_SIM_DIR")) {
        sim_dir = env;
    }
    // With no arguments the help goes to stderr and the exit code is 2. An explicit help request
    // prints to stdout and exits 0.
    if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        fputs(usage().c_str(), args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    const Command *cmd = find(args[0]);
    // Per-command help works even without a system directory, because the directory check comes
    // only after it.
    if (cmd && asks_help(args)) {
        fputs(command_usage(*cmd).c_str(), stdout);
        return 0;
    }
    if (sim_dir.empty()) {
        fprintf(stderr, "vlk-sim: no system directory: give -d DIR or set VLK_SIM_DIR\n");
        return 2;
    }
    // Usage errors, including an unknown command, print the message with the full help and exit 2.
    // Any other exception prints only its message and exits 1.
    try {
        if (!cmd)
            throw Usage("unknown command \"" + args[0] + "\"");
        return cmd->run(args);
    } catch (const Usage &e) {
        fprintf(stderr, "vlk-sim: %s\n%s", e.what(), usage().c_str());
        return 2;
    } catch (const std::exception &e) {
        fprintf(stderr, "vlk-sim: %s\n", e.what());
        return 1;
    }
}
