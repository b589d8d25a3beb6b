// The composition root: the platform's pieces chosen from the environment, one variable per piece.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "etcd/etcd_client.h"
#include "etcd/etcd_events.h"
#include "etcd/etcd_mastership.h"
#include "etcd/etcd_repository.h"
#include "etcd/etcd_settings.h"
#include "faults/faulty_pieces.h"
#include "host/etcd_drive_directory.h"
#include "host/host_pieces.h"
#include "host/udev_events.h"
#include "platform.h"
#include "repo/replaying_repository.h"
#include "repo/sqlite_repository.h"
#include "sim/events.h"
#include "sim/sim_pieces.h"

namespace vlk {

namespace {
const long MAX_NODE = 255;  // node numbers travel in one byte (io_node, cs_mynode)

std::string env(const char *name)
{
    const char *v = getenv(name);
    return v ? v : "";
}

// A back-end name from the environment: unset or empty is the default, anything else must be known.
std::string choose(const char *variable, const std::string &fallback, std::initializer_list<const char *> known)
{
    std::string v = env(variable);
    if (v.empty())
        return fallback;
    std::string names;
    for (const char *k : known) {
        if (v == k)
            return v;
        names += names.empty() ? k : std::string(", ") + k;
    }
    throw ConfigError(std::string(variable) + "=" + v + " is not a known back end (known: " + names + ")");
}

int node_from(const std::string &text)
{
    if (text.empty())
        return 0;
    errno = 0;
    char *end = nullptr;
    long n = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || end == text.c_str() || n < 0 || n > MAX_NODE || !isdigit((unsigned char)text[0]))
        throw ConfigError("VLK_NODE=" + text + " is not a node number (0 to " + std::to_string(MAX_NODE) + ")");
    return (int)n;
}

// The system's serial number, or its name, from the system manager: what keeps this system's keys
// apart from another's on a shared etcd.
std::string system_identity(SystemManager &system)
{
    auto *req = static_cast<sysinfo_t *>(calloc(1, sizeof(sysinfo_t)));
    if (!req)
        throw ConfigError("VLK_ETCD: no memory to ask the system manager for the system's name");
    req->mc.mc_opcode = MC_SYSINFO;
    req->mc.mc_size = sizeof(sysinfo_t);
    mcall_t *call = &req->mc;
    std::string id;
    if (system.management_call(&call) == 0) {
        auto *info = reinterpret_cast<sysinfo_t *>(call);
        id.assign(info->si_sernum, strnlen(info->si_sernum, sizeof(info->si_sernum)));
        if (id.empty())
            id.assign(info->si_sysname, strnlen(info->si_sysname, sizeof(info->si_sysname)));
    }
    free(call);
    if (id.empty())
        throw ConfigError("VLK_ETCD: the system manager names no system; set VLK_ETCD_PREFIX");
    return id;
}
}  // namespace

PlatformConfig config_from_environment()
{
    PlatformConfig c;
    c.sim_dir = env("VLK_SIM_DIR");
    c.node = node_from(env("VLK_NODE"));
    c.drives = choose("VLK_DRIVES", c.drives, {"sim", "sg"});
    // The node's own drives come with its own system identity and mastership unless told otherwise.
    bool own_drives = c.drives == "sg";
    c.system = choose("VLK_SYSTEM", own_drives ? "host" : c.system, {"sim", "host"});
    std::string etcd = env("VLK_ETCD");
    if (!etcd.empty()) {
        c.etcd_members = parse_etcd_members(etcd);
        c.repository = "etcd";
        c.events = "etcd";
        c.mastership = "etcd";
    }
    c.etcd_prefix = env("VLK_ETCD_PREFIX");
    c.repository = choose("VLK_REPOSITORY", c.repository, {"sqlite", "etcd"});
    if (c.repository == "etcd" && c.etcd_members.empty())
        throw ConfigError("VLK_REPOSITORY=etcd needs VLK_ETCD (the members' host:port list)");
    c.events = choose("VLK_EVENTS", c.events, {"sim", "etcd"});
    // A lone Linux node is its own master; on etcd the nodes campaign.
    c.mastership = choose("VLK_MASTERSHIP", own_drives && c.etcd_members.empty() ? "local" : c.mastership,
                          {"sim", "etcd", "local"});
    // Events are fenced on the master's key, so the queue on etcd needs mastership there.
    if ((c.events == "etcd") != (c.mastership == "etcd") || (c.events == "etcd" && c.etcd_members.empty()))
        throw ConfigError("VLK_EVENTS=etcd and VLK_MASTERSHIP=etcd go together and need VLK_ETCD");
    if (c.system == "host")
        c.system_conf = host::system_conf_path();
    c.repository_path = env("VLK_PR_DB");
    if (c.repository_path.empty())
        c.repository_path = c.sim_dir + "/repository.sqlite";
    c.faults_dir = env("VLK_FAULTS_DIR");
    if (c.faults_dir.empty())
        c.faults_dir = c.sim_dir;
    return c;
}

Platform compose(const PlatformConfig &c)
{
    // The simulated pieces share one description; only those chosen are made.
    auto sim = std::make_shared<sim::SimSystem>(c.sim_dir, c.node);
    Platform p;
    // The drives this node sees, shared by the host system manager and the SCSI generic transport.
    auto local = std::make_shared<host::LocalDrives>();
    host::HostSystemManager *host_system = nullptr;
    if (c.system == "sim")
        p.system = std::make_unique<sim::SimSystemManager>(sim);
    if (c.system == "host") {
        try {
            auto manager = std::make_unique<host::HostSystemManager>(host::read_system_identity(c.system_conf),
                                                                     c.node, local);
            host_system = manager.get();
            p.system = std::move(manager);
        } catch (const host::IdentityError &e) {
            throw ConfigError(e.what());
        }
    }
    if (c.drives == "sim")
        p.drives = std::make_unique<sim::SimDrives>(sim);
    if (c.drives == "sg")
        p.drives = std::make_unique<host::SgDrives>(c.node, local);
    if (c.repository == "sqlite")
        p.repository = std::make_unique<SqliteRepository>(c.repository_path);
    bool on_etcd = c.repository == "etcd" || c.events == "etcd";
    std::string prefix;
    if (on_etcd && p.system)
        prefix = c.etcd_prefix.empty() ? etcd_prefix("", system_identity(*p.system)) : etcd_prefix(c.etcd_prefix, "");
    // On etcd a Linux node publishes the drives it sees, and its disk-show answer is the system's.
    if (host_system && !prefix.empty())
        host_system->set_directory(
            std::make_unique<host::EtcdDriveDirectory>(etcd_client_for(c.etcd_members), prefix, c.node));
    if (c.repository == "etcd" && !prefix.empty())
        p.repository = std::make_unique<EtcdRepository>(etcd_client_for(c.etcd_members), prefix);
    if (c.events == "sim")
        p.events = std::make_unique<sim::SimEvents>(c.sim_dir);
    if (c.mastership == "sim")
        p.mastership = std::make_shared<sim::SimMastership>(sim);
    if (c.mastership == "local")
        p.mastership = std::make_shared<host::LocalMastership>(c.node);
    if (c.mastership == "etcd" && !prefix.empty()) {
        auto mastership = std::make_shared<EtcdMastership>(etcd_client_for(c.etcd_members), prefix, c.node);
        p.events = std::make_unique<EtcdEvents>(etcd_client_for(c.etcd_members), prefix, mastership);
        p.mastership = mastership;
    }
    if (!p.system || !p.drives || !p.repository || !p.events || !p.mastership)
        throw ConfigError("no implementation for a chosen back end");
    if (!c.faults_dir.empty())
        wrap_with_faults(p, std::make_shared<FaultSwitch>(c.faults_dir, c.node));
    // The node's own drives' comings and goings are queued on whichever event source is in use,
    // through its faults.
    if (c.drives == "sg")
        p.events = std::make_unique<host::UdevEventFeed>(std::move(p.events), c.node, local);
    // Outside the faults, so a commit that a fault answers with PR_CONFLICT is replayed too.
    p.repository = std::make_unique<ReplayingRepository>(std::move(p.repository));
    return p;
}

namespace {
std::mutex platform_mutex;
std::unique_ptr<Platform> current;
}  // namespace

Platform &platform()
{
    std::lock_guard<std::mutex> g(platform_mutex);
    if (!current) {
        try {
            current = std::make_unique<Platform>(compose(config_from_environment()));
        } catch (const ConfigError &e) {
            fflush(stdout);
            fprintf(stderr, "vlk: %s\n", e.what());
            exit(2);
        }
    }
    return *current;
}

void reset_platform()
{
    std::lock_guard<std::mutex> g(platform_mutex);
    current.reset();
}

}  // namespace vlk
