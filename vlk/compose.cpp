// The composition root: the platform's pieces chosen from the environment, one variable per piece.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "etcd/etcd_client.h"
#include "etcd/etcd_events.h"
#include "etcd/etcd_mastership.h"
#include "etcd/etcd_repository.h"
#include "etcd/etcd_settings.h"
#include "etcd/prefix_claim.h"
#include "etcd/tls_settings.h"
#include "faults/faulty_pieces.h"
#include "host/etcd_drive_directory.h"
#include "host/host_pieces.h"
#include "host/udev_events.h"
#include "platform.h"
#include "relay/node_relay.h"
#include "relay/relay_server.h"
#include "relay/relayed_drives.h"
#include "repo/replaying_repository.h"
#include "repo/sqlite_repository.h"
#include "sim/events.h"
#include "sim/sim_pieces.h"
#include "vlk_sys.h"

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

// The relay's credentials: the cluster's TLS files, those the etcd client is given, for mutual TLS
// between the nodes; plain text only when no TLS file is given at all. A node that speaks TLS to
// etcd must not serve its drives in plain text, so a part of the three is refused.
relay::RelayTls relay_tls()
{
    TlsFiles files = tls_files_from_environment("VLK_ETCD");
    if (!files.any())
        return {};
    if (files.ca_cert.empty() || files.cert.empty() || files.key.empty())
        throw ConfigError("the drive-command relay's mutual TLS needs VLK_ETCD_CACERT, VLK_ETCD_CERT and "
                          "VLK_ETCD_KEY together");
    std::optional<grpc::SslCredentialsOptions> pem = read_tls_files(files, "VLK_ETCD");
    return relay::RelayTls{pem->pem_root_certs, pem->pem_cert_chain, pem->pem_private_key};
}

// Publishes what this node sees at once (a disk-show's publication); a failure is said, and the
// next disk-show publishes it.
void publish_now(host::EtcdDriveDirectory &directory, host::LocalDrives &local, const char *what)
{
    std::shared_ptr<const std::vector<host::SystemDrive>> drives;
    std::string why;
    if (!directory.system_drives(local.refresh(), &drives, &why))
        vlk_print_no_evt("vlk: %s is not published yet: %s\n", what, why.c_str());
}

std::string system_name_if_any(SystemManager &system)
{
    try {
        return system_identity(system);
    } catch (const ConfigError &) {
        return "";
    }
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
    c.relay = env("VLK_RELAY");
    std::string relay_host;
    int relay_port = 0;
    if (!c.relay.empty() && !relay::split_host_port(c.relay, &relay_host, &relay_port))
        throw ConfigError("VLK_RELAY=" + c.relay + " is not host:port (port 0 for a free one)");
    if (c.relay.empty())
        c.relay = relay::default_relay_listen();
    // A Linux node on etcd serves its drives over the relay: its credentials are checked here, so a
    // wrong setting stops the process before anything starts.
    if (c.drives == "sg" && !c.etcd_members.empty())
        (void)relay_tls();
    return c;
}

void require_settings(const PlatformConfig &c)
{
    if (!c.sim_dir.empty())
        return;
    std::vector<std::string> users;
    if (c.system == "sim")
        users.push_back("the simulated system");
    if (c.drives == "sim")
        users.push_back("its drives");
    if (c.events == "sim")
        users.push_back("the event queue");
    if (c.mastership == "sim")
        users.push_back("mastership");
    if (c.repository == "sqlite" && env("VLK_PR_DB").empty())
        users.push_back("the SQLite repository (or VLK_PR_DB)");
    if (users.empty())
        return;
    std::string list;
    for (size_t i = 0; i < users.size(); i++)
        list += (i == 0 ? "" : i + 1 == users.size() ? " and " : ", ") + users[i];
    std::string hint = c.drives == "sim" ? "; on a node with its own drives set VLK_DRIVES=sg" : "; or VLK_ETCD";
    throw ConfigError("VLK_SIM_DIR is not set: " + list + " need" + (users.size() == 1 ? "s" : "") +
                      " its directory" + hint + " (see wuxo(8))");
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
    if (c.repository == "sqlite")
        p.repository = std::make_unique<SqliteRepository>(c.repository_path);
    bool on_etcd = c.repository == "etcd" || c.events == "etcd";
    std::string prefix;
    if (on_etcd && p.system) {
        std::string identity = c.etcd_prefix.empty() ? system_identity(*p.system) : system_name_if_any(*p.system);
        prefix = etcd_prefix(c.etcd_prefix, identity);
        claim_etcd_prefix(*etcd_client_for(c.etcd_members), prefix, identity);
    }
    // On etcd a Linux node publishes the drives it sees, and its disk-show answer is the system's.
    std::shared_ptr<host::EtcdDriveDirectory> directory;
    if (host_system && !prefix.empty()) {
        directory = std::make_shared<host::EtcdDriveDirectory>(etcd_client_for(c.etcd_members), prefix, c.node);
        host_system->set_directory(directory);
    }
    std::shared_ptr<relay::NodeRelay> node_relay;
    if (c.drives == "sg" && directory) {
        // Its own drives' commands run here; the others' go over the relay of a node that sees them.
        auto own = std::make_shared<host::SgDrives>(c.node, local);
        relay::RelayTls tls = relay_tls();
        p.drives = std::make_unique<relay::RelayedDrives>(c.node, own, directory, tls);
        node_relay = std::make_shared<relay::NodeRelay>(
            own, c.node, c.relay, tls, [directory, local](const std::string &address) {
                directory->set_relay_address(address);
                // Published now, not at the next disk-show that may be a cycle away.
                publish_now(*directory, *local, "the relay's address");
            });
    } else if (c.drives == "sg") {
        p.drives = std::make_unique<host::SgDrives>(c.node, local);
    }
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
    if (c.drives == "sg") {
        auto feed = std::make_unique<host::UdevEventFeed>(std::move(p.events), c.node, local);
        host::UdevEventFeed *events = feed.get();
        p.events = std::move(feed);
        if (directory)
            events->on_drives_changed([directory, local] { publish_now(*directory, *local, "the drives' change"); });
        p.serve = [events, node_relay] {
            events->start();
            if (node_relay)
                node_relay->start();
        };
    }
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
            PlatformConfig config = config_from_environment();
            require_settings(config);
            current = std::make_unique<Platform>(compose(config));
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
