// vlk-sim's command table: each group of commands lives in a file of its own and lists its
// commands here; main.cpp finds a command by name and prints its help.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/description.h"

namespace vlk_sim {

using Args = std::vector<std::string>;  // the command's words, its name first

struct Command {
    const char *name;
    const char *section;  // the heading it is listed under in the whole help
    const char *help;     // its lines of the help, each ending in a newline
    int (*run)(const Args &args);
};

// Bad use of a command: explained with the whole help, exit status 2.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const std::vector<Command> &description_commands();
const std::vector<Command> &fault_commands();
const std::vector<Command> &event_commands();
const std::vector<Command> &drive_record_commands();
const std::vector<Command> &platform_call_commands();
const std::vector<Command> &repository_commands();

// The simulated system's directory (-d DIR or $VLK_SIM_DIR).
extern std::string sim_dir;
std::string conf_path();
vlk::sim::SystemDescription load();
void save(const vlk::sim::SystemDescription &sd);

// KEY=VALUE words from args[from] on.
std::map<std::string, std::string> kv_args(const Args &args, size_t from);
// args[i], or a Usage error naming `what`.
std::string need(const Args &args, size_t i, const char *what);

}  // namespace vlk_sim
