// The drive transport of a Linux node in a cluster: a command for this node runs on its own
// transport; one for another node goes over that node's relay (relay_server.h). The command goes
// to the node it names first when that node is live and sees the drive, else to the next live node
// that sees it, lowest first. A node whose relay cannot be reached is passed over; when none is
// left the command has no path (TE_NOPATH). A relay that does not answer within the command's own
// time-out and a margin is a time-out (TE_TIMEOUT), and the command goes nowhere else: it may have
// run. Every call carries its deadline.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "../drive_transport.h"
#include "relay_credentials.h"
#include "relay_peers.h"

namespace grpc {
class Channel;
}

namespace vlk::relay {

class RelayedDrives : public DriveTransport {
public:
    // Beyond the command's own time-out, what the relay's answer may take.
    static constexpr std::chrono::milliseconds DEFAULT_MARGIN{5000};

    RelayedDrives(int node, std::shared_ptr<DriveTransport> local, std::shared_ptr<RelayPeers> peers, RelayTls tls,
                  std::chrono::milliseconds margin = DEFAULT_MARGIN);
    ~RelayedDrives() override;
    status_t drive_command(const disk_t *pd, docdb_t *dc) override;
    void note_answered_elsewhere(const disk_t *pd, const docdb_t *dc) override
    {
        local_->note_answered_elsewhere(pd, dc);
    }

private:
    enum class Sent { Answered, Unreachable };
    // Sends the command to one node's relay; Unreachable with the reason in *why when it never got there.
    Sent send(int node, const std::string &address, const disk_t *pd, docdb_t *dc, status_t *result,
              std::string *why);
    status_t run_here(const disk_t *pd, docdb_t *dc);
    std::shared_ptr<grpc::Channel> channel(const std::string &address);

    int node_;
    std::shared_ptr<DriveTransport> local_;
    std::shared_ptr<RelayPeers> peers_;
    RelayTls tls_;
    std::chrono::milliseconds margin_;
    std::mutex m_;
    std::map<std::string, std::shared_ptr<grpc::Channel>> channels_;
};

}  // namespace vlk::relay
