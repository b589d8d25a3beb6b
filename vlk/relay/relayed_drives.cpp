/*
 * Routes drive commands across a cluster. A command naming this node goes straight to the local
 * transport. Any other is checked, matched against the nodes RelayPeers reports as seeing the
 * drive, and sent over gRPC to their relays in turn. Channels are cached per address under a mutex
 * and reused by every send. send reports either an answer of any kind, including a time-out, or an
 * unreachable relay, and only the latter lets drive_command try the next peer.
 */
#include "relayed_drives.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cstring>

#include "../sim/description.h"
#include "../sim/text_fields.h"
#include "drive_relay.grpc.pb.h"
#include "relay_server.h"
#include "vlk_sys.h"

namespace vlk::relay {

namespace {
// Used when a command gives dc_msec 0, to build the call's deadline.
const uint32_t DEFAULT_COMMAND_MSEC = 30000;  // the SCSI generic transport's own default

// Fills the command's text and status with this layer's own outcome and returns the same status,
// so each failure path ends in a single return.
status_t finish(docdb_t *dc, status_t st, const std::string &text)
{
    sim::copy_text(dc->dc_hdr.io_ertxt, text);
    dc->dc_status = (vlk_u32)st;
    return st;
}
}  // namespace

RelayedDrives::RelayedDrives(int node, std::shared_ptr<DriveTransport> local, std::shared_ptr<RelayPeers> peers,
                             RelayTls tls, std::chrono::milliseconds margin)
    : node_(node), local_(std::move(local)), peers_(std::move(peers)), tls_(std::move(tls)), margin_(margin)
{
}

RelayedDrives::~RelayedDrives() = default;

// The lock covers both the lookup and the creation, so two threads asking for a new address at
// once share one channel.
std::shared_ptr<grpc::Channel> RelayedDrives::channel(const std::string &address)
{
    std::lock_guard<std::mutex> g(m_);
    auto it = channels_.find(address);
    if (it != channels_.end())
        return it->second;
    grpc::ChannelArguments args;
    // These are the same limits the server sets, so a full 4 MiB buffer passes in both directions.
    args.SetMaxReceiveMessageSize((int)RelayServer::MAX_BUFFER + 64 * 1024);
    args.SetMaxSendMessageSize((int)RelayServer::MAX_BUFFER + 64 * 1024);
    // A node that went away is found out at once when its address refuses, and tried again soon
    // after it came back.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    auto ch = grpc::CreateCustomChannel(address, relay_channel_credentials(tls_), args);
    channels_.emplace(address, ch);
    return ch;
}

status_t RelayedDrives::run_here(const disk_t *pd, docdb_t *dc)
{
    // The local transport runs a command only when it names this node. The asked node is restored
    // afterwards so the caller gets its command back unchanged.
    vlk_u8 asked = dc->dc_hdr.io_node;
    dc->dc_hdr.io_node = (vlk_u8)node_;
    status_t st = local_->drive_command(pd, dc);
    dc->dc_hdr.io_node = asked;
    return st;
}

RelayedDrives::Sent RelayedDrives::send(int node, const std::string &address, const disk_t *pd, docdb_t *dc,
                                        status_t *result, std::string *why)
{
    wuxo::relay::DriveCommand in;
    in.set_wwn(pd->d_wwn);
    // The whole dc_cdb array is sent, not just its used bytes; the server accepts any length up to
    // that array's size.
    in.set_cdb(dc->dc_cdb, sizeof(dc->dc_cdb));
    in.set_buftype((uint32_t)dc->dc_buftype);
    in.set_buflen(dc->dc_buflen);
    in.set_msec(dc->dc_msec);
    if (dc->dc_buftype == DC_BUF_OUT)
        in.set_data_out(dc->dc_buffer, dc->dc_buflen);
    // Example: dc_msec 0 with the default margin allows 30000 + 5000 = 35000 ms.
    uint32_t msec = dc->dc_msec ? dc->dc_msec : DEFAULT_COMMAND_MSEC;
    auto allowed = std::chrono::milliseconds(msec) + margin_;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + allowed);
    wuxo::relay::DriveAnswer out;
    grpc::Status s = wuxo::relay::DriveRelay::NewStub(channel(address))->Command(&ctx, in, &out);
    std::string wwn = sim::wwn_text(pd->d_wwn);
    std::string on = "node " + std::to_string(node) + " (relay " + address + ")";
    // Unavailable means the command never reached the relay, so dc is left untouched for the next
    // peer.
    if (s.error_code() == grpc::StatusCode::UNAVAILABLE) {
        *why = s.error_message();
        return Sent::Unreachable;
    }
    // A time-out counts as an answer: the command may have run, so it is not sent to another node.
    if (s.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
        *result = finish(dc, TE_TIMEOUT,
                         on + " gave no answer for drive " + wwn + " within " + std::to_string(allowed.count()) + " ms");
        return Sent::Answered;
    }
    // Any other gRPC error, such as an operation code the relay does not carry or a malformed
    // command, is final as well.
    if (!s.ok()) {
        *result = finish(dc, TE_FAIL, on + " refused the command for drive " + wwn + ": " + s.error_message());
        return Sent::Answered;
    }
    // The answer as the serving node's transport left it.
    dc->dc_status = out.status();
    // Sense is zeroed before it is filled, so a shorter answer leaves no old bytes. Each length
    // taken from the wire is clipped to the local buffer's size.
    memset(dc->dc_sense, 0, sizeof(dc->dc_sense));
    memcpy(dc->dc_sense, out.sense().data(), std::min(out.sense().size(), sizeof(dc->dc_sense)));
    dc->dc_xferedlen = std::min(out.xferedlen(), dc->dc_buflen);
    if (dc->dc_buftype == DC_BUF_IN)
        memcpy(dc->dc_buffer, out.data_in().data(), std::min<size_t>(out.data_in().size(), dc->dc_buflen));
    sim::copy_text(dc->dc_hdr.io_ertxt, out.ertxt());
    *result = (status_t)out.result();
    return Sent::Answered;
}

status_t RelayedDrives::drive_command(const disk_t *pd, docdb_t *dc)
{
    // A command for this node skips the checks and the peer lookup below.
    if (dc->dc_hdr.io_node == node_)
        return local_->drive_command(pd, dc);
    // Outputs are cleared first, so every failure below returns with no stale sense, length or
    // text.
    dc->dc_xferedlen = 0;
    memset(dc->dc_sense, 0, sizeof(dc->dc_sense));
    dc->dc_hdr.io_ertxt[0] = '\0';
    // The header must describe exactly one docdb_t with its buffer, within the relay's limit; the
    // server would refuse anything else anyway.
    if (dc->dc_hdr.io_cmd != SCCMD_DOCDB || dc->dc_hdr.io_len != sizeof(docdb_t) + dc->dc_buflen ||
        dc->dc_buflen > RelayServer::MAX_BUFFER)
        return finish(dc, TE_INVAL, "malformed drive command request");
    std::string wwn = sim::wwn_text(pd->d_wwn);
    std::vector<RelayPeer> peers;
    std::string why;
    if (!peers_->serving(pd->d_wwn, &peers, &why))
        return finish(dc, TE_NOPATH, "no path to drive " + wwn + ": " + why);
    // The node the command names first, then the others that see the drive, lowest first.
    std::stable_partition(peers.begin(), peers.end(),
                          [dc](const RelayPeer &p) { return p.node == dc->dc_hdr.io_node; });
    std::string passed;
    // Peers come in the order set by the partition above: for nodes 1, 2, 3 and a command naming
    // 3, the order is 3, 1, 2.
    for (const RelayPeer &p : peers) {
        // This node appears in the list when it sees the drive, and the command then runs locally
        // instead of over the network.
        if (p.node == node_)
            return run_here(pd, dc);
        if (p.address.empty())
            continue;  // not serving: its process is not running
        status_t result = TE_FAIL;
        std::string unreachable;
        // Only an unreachable peer lets the loop go on; any answer, even a failure, ends it.
        if (send(p.node, p.address, pd, dc, &result, &unreachable) == Sent::Answered)
            return result;
        std::string node = "node " + std::to_string(p.node) + " (relay " + p.address + ")";
        vlk_print_no_evt("vlk: %s cannot be reached for drive %s: %s\n", node.c_str(), wwn.c_str(),
                         unreachable.c_str());
        passed += (passed.empty() ? "" : "; ") + node + " cannot be reached";
    }
    // An empty list means no live node sees the drive. A non-empty list with nothing passed means
    // every node that sees it has no relay address.
    if (peers.empty())
        return finish(dc, TE_NOPATH, "no path to drive " + wwn + ": no live node sees it");
    return finish(dc, TE_NOPATH,
                  "no path to drive " + wwn + ": " + (passed.empty() ? "no node that sees it serves it" : passed));
}

}  // namespace vlk::relay
