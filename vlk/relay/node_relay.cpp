/*
 * Builds this node's drive-command relay server once and hands its address to the publish
 * callback. If the server cannot be built, the failure goes to standard error and nothing is
 * published. The server is stored under the mutex so address() can read it from another thread.
 */
#include "node_relay.h"

#include <stdexcept>

#include "vlk_sys.h"

namespace vlk::relay {

// Port 0 has the system pick a free port, and "[::]" listens on every address.
std::string default_relay_listen() { return "[::]:0"; }

NodeRelay::NodeRelay(std::shared_ptr<DriveTransport> local, int node, std::string listen, RelayTls tls,
                     Publish publish)
    : local_(std::move(local)), node_(node), listen_(std::move(listen)), tls_(std::move(tls)),
      publish_(std::move(publish))
{
}

void NodeRelay::start()
{
    // The lambda always returns normally, so a relay that failed to listen is not tried again by a
    // later start().
    std::call_once(started_, [this] {
        std::string address;
        try {
            auto server = std::make_unique<RelayServer>(local_, node_, listen_, tls_);
            address = server->address();
            std::lock_guard<std::mutex> g(m_);
            // The lock covers only the hand-over, and publish_ runs after it is released.
            server_ = std::move(server);
        } catch (const std::exception &e) {
            vlk_print_no_evt("vlk: no drive-command relay: %s; the other nodes cannot reach this node's drives\n",
                             e.what());
            return;
        }
        vlk_print_no_evt("vlk: this node's drives served to the other nodes at %s\n", address.c_str());
        publish_(address);
    });
}

std::string NodeRelay::address()
{
    std::lock_guard<std::mutex> g(m_);
    return server_ ? server_->address() : "";
}

}  // namespace vlk::relay
