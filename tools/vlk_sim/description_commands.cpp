// Describing the system: its description file, cages and drives.
#include <cinttypes>
#include <cstdio>

#include "command.h"
#include "sim/drive.h"
#include "sim/file_util.h"
#include "sim_generator.h"

using namespace vlk::sim;

namespace vlk_sim {

namespace {
// The Usage messages below spell out 8 and 4096, so they must change along with these limits.
const int MAX_NODES = 8;
const int MAX_DRIVES = 4096;

int cmd_create(const Args &args)
{
    auto kv = kv_args(args, 1);
    GeneratorOptions opt;
    bool force = false;
    for (auto &[k, v] : kv) {
        // Settings are applied in the map's key order, not the order typed, and only the exact
        // value "1" turns force on.
        if (k == "nodes") opt.nodes = (int)parse_u64(v, k);
        else if (k == "cages") opt.cages = (int)parse_u64(v, k);
        else if (k == "drives") opt.drives = (int)parse_u64(v, k);
        else if (k == "seed") opt.seed = parse_u64(v, k);
        else if (k == "force") force = v == "1";
        else throw Usage("create: unknown setting \"" + k + "\"");
    }
    if (opt.nodes < 1 || opt.nodes > MAX_NODES)
        throw Usage("create: nodes must be 1 to 8");
    if (opt.drives > MAX_DRIVES)
        throw Usage("create: at most 4096 drives");
    // The check looks only for system.conf, which is why that file is written last below.
    if (file_exists(conf_path()) && !force)
        throw std::runtime_error(conf_path() + " exists already (force=1 replaces it)");
    // The directory layout is made before anything is written, and faults.conf is reset to a lone
    // comment line even when force=1 replaces an existing system.
    for (const char *sub : {"/drives", "/events", "/run", "/root/common/tmp", "/root/var/opt/vlk/touchfiles"})
        make_dirs(sim_dir + sub);
    write_file_atomic(sim_dir + "/faults.conf", "# fault op=... see docs/simulated-system.md\n");
    save(generate_system(opt));
    printf("created %s: %d nodes, %d cages, %d drives\n", sim_dir.c_str(), opt.nodes, opt.cages, opt.drives);
    printf("run a node with: VLK_SIM_DIR=%s VLK_NODE=0 VLK_ROOT=%s/root wuxo\n", sim_dir.c_str(), sim_dir.c_str());
    return 0;
}

int cmd_show(const Args &)
{
    // The file is printed as stored, without parsing, so show still works on a description that
    // load() would reject.
    fputs(read_file(conf_path()).c_str(), stdout);
    return 0;
}

int cmd_list()
{
    SystemDescription sd = load();
    // The header widths match the row format below, so a new column has to be added to both
    // strings in the same place.
    printf("%-16s %4s %9s %-8s %-16s %-4s %-12s %3s %3s %4s %5s %6s %9s\n", "WWN", "ID", "POSITION", "VENDOR",
           "PRODUCT", "FW", "SERIAL", "PRI", "SEC", "PATH", "STATE", "FAILED", "HISTORY");
    for (const DriveDesc &d : sd.drives) {
        char pos[32];
        snprintf(pos, sizeof(pos), "%u:%u:%u", d.cage, d.mag, d.slot);
        // POSITION reads cage:mag:slot, such as "2:0:11", and the last column is " sid" when both
        // sid and feature are set, " sid(no)" when only sid is set, and empty otherwise.
        printf("%-16s %4u %9s %-8s %-16s %-4s %-12s %3d %3d %4d %5u %6" PRIu64 " %9" PRIu64 "%s\n",
               wwn_text(d.wwn).c_str(), d.id, pos, d.vendor.c_str(), d.product.c_str(), d.fw.c_str(),
               d.serial.c_str(), d.primary, d.secondary, d.path ? 1 : 0, d.state, d.failed, d.history,
               d.sid ? (d.feature ? " sid" : " sid(no)") : "");
    }
    return 0;
}

// Every field is applied to the loaded copy and saved once after the loop, so a throw from any
// apply call leaves system.conf as it was.
int cmd_system(const Args &args, bool startup)
{
    SystemDescription sd = load();
    auto kv = kv_args(args, 1);
    if (kv.empty())
        throw Usage("nothing to change");
    for (auto &[k, v] : kv) {
        if (startup)
            apply_startup_field(sd.startup, k, v);
        else
            apply_system_field(sd.system, k, v);
    }
    save(sd);
    return 0;
}

int cmd_system_fields(const Args &args) { return cmd_system(args, false); }
int cmd_startup_fields(const Args &args) { return cmd_system(args, true); }

int cmd_cage(const Args &args)
{
    std::string sub = need(args, 1, "cage add|set");
    uint32_t id = (uint32_t)parse_u64(need(args, 2, "cage id"), "cage id");
    SystemDescription sd = load();
    CageDesc *cage = nullptr;
    // Every cage is scanned, so if two share an id the last one is the one changed.
    for (auto &c : sd.cages)
        if (c.id == id)
            cage = &c;
    if (sub == "add") {
        if (cage)
            throw std::runtime_error("cage " + std::to_string(id) + " exists already");
        // A new cage starts from the values in this initializer, and the settings after the id
        // then override them.
        sd.cages.push_back(CageDesc{id, "0100", "0100", ""});
        // The pointer is taken after push_back, because push_back can move the vector's elements
        // and leave older pointers dangling.
        cage = &sd.cages.back();
    } else if (sub != "set") {
        throw Usage("cage: add or set");
    } else if (!cage) {
        throw std::runtime_error("no cage " + std::to_string(id));
    }
    // Unlike system and drive set, an empty list of settings is accepted here; it just rewrites
    // the file.
    for (auto &[k, v] : kv_args(args, 3))
        apply_cage_field(*cage, k, v);
    save(sd);
    return 0;
}

int cmd_drive(const Args &args)
{
    std::string sub = need(args, 1, "drive add|set|remove|reset");
    SystemDescription sd = load();
    if (sub == "add") {
        auto kv = kv_args(args, 2);
        if (!kv.count("wwn"))
            throw Usage("drive add: wwn=W is required");
        DriveDesc d;
        // Every key, wwn included, is applied to a default DriveDesc, so the duplicate check has
        // to come after this loop, once the wwn has been parsed.
        for (auto &[k, v] : kv)
            apply_drive_field(d, k, v);
        if (sd.find_drive(d.wwn))
            throw std::runtime_error("drive " + wwn_text(d.wwn) + " exists already");
        sd.drives.push_back(d);
        save(sd);
        return 0;
    }
    // Every other subcommand names the drive by its WWN in args[2], and the drive must already be
    // in the description.
    uint64_t wwn = parse_wwn(need(args, 2, "WWN"));
    DriveDesc *d = sd.find_drive(wwn);
    if (!d)
        throw std::runtime_error("no drive " + wwn_text(wwn));
    if (sub == "set") {
        auto kv = kv_args(args, 3);
        if (kv.empty())
            throw Usage("nothing to change");
        for (auto &[k, v] : kv) {
            // The wwn is what find_drive matches on, so changing it in place would make the entry
            // a different drive.
            if (k == "wwn")
                throw Usage("a drive's wwn cannot change; remove it and add another");
            apply_drive_field(*d, k, v);
        }
        save(sd);
    } else if (sub == "remove") {
        // find_drive returns a pointer into sd.drives, so subtracting data() turns it back into
        // the index that erase needs.
        sd.drives.erase(sd.drives.begin() + (d - sd.drives.data()));
        save(sd);
    } else if (sub == "reset") {
        // Reset works on the drive's runtime files under sim_dir and leaves the description alone,
        // which is why nothing is saved here.
        reset_runtime(sim_dir, wwn);
    } else {
        throw Usage("drive: add, set, remove or reset");
    }
    return 0;
}
}  // namespace

const std::vector<Command> &description_commands()
{
    // The vector is built once. Entries that share a section string are listed under one heading,
    // and each help string already ends in its newline.
    static const std::vector<Command> commands = {
        {"create", "describing the system:",
         "  create [nodes=N] [cages=N] [drives=N] [seed=N] [force=1]   make a new system\n", cmd_create},
        {"show", "describing the system:", "  show                                  print the description\n", cmd_show},
        {"list", "describing the system:", "  list                                  the drives, one per line\n",
         [](const Args &) { return cmd_list(); }},
        {"system", "describing the system:",
         "  system KEY=VALUE...                   name id serial series release build master\n", cmd_system_fields},
        {"startup", "describing the system:", "  startup KEY=VALUE...                  mode pfail text\n",
         cmd_startup_fields},
        {"cage", "describing the system:", "  cage add|set ID KEY=VALUE...          fw_a fw_b name\n", cmd_cage},
        {"drive", "describing the system:",
         "  drive add KEY=VALUE...                wwn=W is required; see docs for every field\n"
         "  drive set WWN KEY=VALUE...            state failed fw path primary secondary history ...\n"
         "  drive remove WWN\n"
         "  drive reset WWN                       drop the drive's error-history nexus and snapshot\n",
         cmd_drive},
    };
    return commands;
}

}  // namespace vlk_sim
