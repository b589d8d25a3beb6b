// Faults on demand: faults.conf of the system.
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>

#include "command.h"
#include "faults/fault_book.h"
#include "platform.h"
#include "sim/file_util.h"
#include "sim/kv_line.h"

using namespace vlk::sim;

namespace vlk_sim {

namespace {
// Where the platform reads faults.conf (VLK_FAULTS_DIR, else the system's directory).
std::string faults_dir()
{
    std::string dir = vlk::config_from_environment().faults_dir;
    return dir.empty() ? sim_dir : dir;
}

int cmd_fault(const Args &args)
{
    std::string sub = need(args, 1, "fault add|clear|list");
    std::string dir = faults_dir();
    std::string path = dir + "/faults.conf";
    if (sub == "clear") {
        write_file_atomic(path, "");
        unlink((dir + "/run/faults.used").c_str());
        return 0;
    }
    if (sub == "list") {
        fputs(read_file_if_exists(path).c_str(), stdout);
        return 0;
    }
    if (sub != "add")
        throw Usage("fault: add, clear or list");
    std::vector<std::string> words = {"fault"};
    words.insert(words.end(), args.begin() + 2, args.end());
    KvLine l = parse_kv_words(words);
    // A fresh id makes a fault added again count its uses from nothing.
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    l.set("id", std::to_string(tv.tv_sec) + "." + std::to_string(tv.tv_usec) + "." + std::to_string(getpid()));
    vlk::parse_fault_line(l);  // reject a bad fault before it is written
    std::string text = read_file_if_exists(path);
    if (!text.empty() && text.back() != '\n')
        text += "\n";
    write_file_atomic(path, text + l.text() + "\n");
    return 0;
}
}  // namespace

const std::vector<Command> &fault_commands()
{
    static const std::vector<Command> commands = {
        {"fault", "describing the system:",
         "  fault add KEY=VALUE...                op=... [wwn=] [node=] [nth=] [times=] [code=] [sense=] [xfer=] [text=] [delay=]\n"
         "  fault clear | fault list\n",
         cmd_fault},
    };
    return commands;
}

}  // namespace vlk_sim
