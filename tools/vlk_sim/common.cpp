/*
 * Holds the directory all commands share, loads and atomically saves its system.conf, and parses
 * argument words, throwing Usage on bad ones.
 */
#include "command.h"

#include "sim/file_util.h"

namespace vlk_sim {

std::string sim_dir;

std::string conf_path() { return sim_dir + "/system.conf"; }

vlk::sim::SystemDescription load() { return vlk::sim::SystemDescription::parse(vlk::sim::read_file(conf_path())); }

void save(const vlk::sim::SystemDescription &sd) { vlk::sim::write_file_atomic(conf_path(), sd.render()); }

std::map<std::string, std::string> kv_args(const Args &args, size_t from)
{
    std::map<std::string, std::string> out;
    for (size_t i = from; i < args.size(); i++) {
        auto eq = args[i].find('=');
        if (eq == std::string::npos || eq == 0)
            throw Usage("\"" + args[i] + "\" is not KEY=VALUE");
        // A repeated key keeps its last value, and "k=" gives an empty value, while "=v" is
        // refused above.
        out[args[i].substr(0, eq)] = args[i].substr(eq + 1);
    }
    return out;
}

std::string need(const Args &args, size_t i, const char *what)
{
    if (i >= args.size())
        throw Usage(std::string("missing ") + what);
    return args[i];
}

}  // namespace vlk_sim
