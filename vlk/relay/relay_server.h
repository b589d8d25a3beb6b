// Serves this node's drives to the other nodes: each command received runs on this node's own
// transport, for the drive the sender names by its WWN, and its outcome goes back whole (the
// transport's result, status, sense, length transferred, data read and text). The transport's
// own checks stand: a drive this node does not see, or another drive answering at its device
// (the identity read right after the open), is no path. Only the commands the daemon sends are
// carried (READ BUFFER, LOG SELECT, LOG SENSE, INQUIRY); another is refused before it runs.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "../drive_transport.h"
#include "relay_credentials.h"

namespace vlk::relay {

class RelayServer {
public:
    // The largest data buffer a relayed command may carry (the daemon's reads are 256 KiB).
    static const uint32_t MAX_BUFFER = 4u << 20;

    // Listens on `listen` (host:port, port 0 for one the system chooses); throws
    // std::runtime_error when it cannot.
    RelayServer(std::shared_ptr<DriveTransport> drives, int node, const std::string &listen, const RelayTls &tls);
    ~RelayServer();  // stops taking commands and waits for those running
    RelayServer(const RelayServer &) = delete;
    RelayServer &operator=(const RelayServer &) = delete;

    // host:port as the other nodes reach it: the listening host with the port it got.
    const std::string &address() const { return address_; }

private:
    class Service;
    std::unique_ptr<Service> service_;
    std::unique_ptr<grpc::Server> server_;
    std::string address_;
};

// The host part and the port of host:port ("[v6]:port" keeps its brackets); false when malformed.
bool split_host_port(const std::string &address, std::string *host, int *port);
// The address to publish for a server listening on `listen_host` that got `port`: a wildcard host
// is replaced by this host's name.
std::string published_relay_address(const std::string &listen_host, int port);

}  // namespace vlk::relay
