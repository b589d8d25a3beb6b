// This node's relay as its serving process runs it: started once, when the process begins to
// serve (the daemon's wait for mastership), so that tools which compose the platform serve
// nothing. Its address is published with the node's drives at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "../drive_transport.h"
#include "relay_credentials.h"
#include "relay_server.h"

namespace vlk::relay {

class NodeRelay {
public:
    // `publish` makes the address known to the other nodes (the drive directory).
    using Publish = std::function<void(const std::string &address)>;
    NodeRelay(std::shared_ptr<DriveTransport> local, int node, std::string listen, RelayTls tls, Publish publish);
    // Listens and publishes, the first time; a relay that cannot listen is said on standard error
    // and this node's drives stay out of the other nodes' reach.
    void start();
    // host:port, "" before start or when it could not listen.
    std::string address();

private:
    std::shared_ptr<DriveTransport> local_;
    int node_;
    std::string listen_;
    RelayTls tls_;
    Publish publish_;
    std::once_flag started_;
    std::mutex m_;
    std::unique_ptr<RelayServer> server_;
};

// Where the relay listens when VLK_RELAY does not say: every address, a port the system chooses,
// published under this host's name.
std::string default_relay_listen();

}  // namespace vlk::relay
