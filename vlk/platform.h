// The platform as a set of pieces, one interface each, made from the environment (compose.cpp).
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "drive_transport.h"
#include "event_source.h"
#include "mastership.h"
#include "repository.h"
#include "system_manager.h"

namespace vlk {

struct Platform {
    std::unique_ptr<SystemManager> system;
    std::unique_ptr<DriveTransport> drives;
    std::unique_ptr<Repository> repository;
    std::unique_ptr<EventSource> events;
    std::shared_ptr<Mastership> mastership;  // shared with the event source that fences on it
    // What a node's serving process starts once, before it waits for mastership (a Linux node's
    // udev events and its drive-command relay); empty when there is nothing to serve. Tools that
    // compose the platform never call it.
    std::function<void()> serve;
};

// What the environment asks for. Each piece is named by its back end; "sim" and "sqlite" are the
// embedded defaults.
struct PlatformConfig {
    std::string sim_dir;        // VLK_SIM_DIR
    int node = 0;               // VLK_NODE
    std::string system = "sim";       // VLK_SYSTEM: "sim", or "host" (the default with VLK_DRIVES=sg)
    std::string drives = "sim";       // VLK_DRIVES: "sim", or "sg" (this Linux node's SCSI generic devices)
    std::string system_conf;          // the host system's identity: VLK_SYSTEM_CONF, default /etc/wuxo/system.conf
    std::string repository = "sqlite";  // VLK_REPOSITORY; "etcd" when VLK_ETCD is set
    std::vector<std::string> etcd_members;  // VLK_ETCD: host:port of every etcd member
    std::string etcd_prefix;          // VLK_ETCD_PREFIX, default /wuxo/<system serial or name>/
    std::string repository_path;      // VLK_PR_DB, default $VLK_SIM_DIR/repository.sqlite
    std::string events = "sim";       // VLK_EVENTS; "etcd" when VLK_ETCD is set
    std::string mastership = "sim";   // VLK_MASTERSHIP: "sim", "etcd" (the default with VLK_ETCD), or
                                      // "local" (the default with VLK_DRIVES=sg without VLK_ETCD)
    std::string faults_dir;     // where faults.conf is read: VLK_FAULTS_DIR, default VLK_SIM_DIR
    std::string relay;          // VLK_RELAY: host:port the drive-command relay listens on and publishes
                                // (a Linux node on etcd), default every address on a free port
};

// A setting the platform cannot run with.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the configuration from the environment; throws ConfigError on an unknown or malformed value.
PlatformConfig config_from_environment();
// Throws ConfigError naming the setting that a configuration lacks for its pieces to run (an
// unconfigured service says what to set instead of retrying for ever).
void require_settings(const PlatformConfig &config);
// Makes the pieces a configuration names, each wrapped for fault injection when faults_dir is set.
Platform compose(const PlatformConfig &config);

// The process's platform, composed on first use. A bad configuration stops the process with a
// message on standard error.
Platform &platform();
// Drops the process's platform so the next call composes a new one (tests switch systems with it).
void reset_platform();

}  // namespace vlk
