/*
 * Serves this node's drives to other nodes over a gRPC service. Each request is checked for CDB
 * size, buffer size, operation code and outgoing data length. It is then copied into a freshly
 * allocated docdb_t addressed to this node and run on the local transport, and the whole outcome
 * is copied into the answer. The constructor parses the listening address, starts the server with
 * message limits sized to MAX_BUFFER, and derives the address to publish from the port actually
 * bound.
 */
#include "relay_server.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "drive_relay.grpc.pb.h"
#include "vlk_docdb.h"

namespace vlk::relay {

namespace {
// A little more than the largest command, for the message's other fields.
const int MAX_MESSAGE = (int)RelayServer::MAX_BUFFER + 64 * 1024;

// What the relay carries: the commands the daemon and its tools send (a pull's READ BUFFER, a
// stamp's LOG SELECT, LOG SENSE, INQUIRY). Anything else, a write or a format, is refused: no other
// node has a reason to send it.
bool carried(uint8_t opcode)
{
    switch (opcode) {
    case 0x3C:  // READ BUFFER
    case 0x4C:  // LOG SELECT
    case 0x4D:  // LOG SENSE
    case 0x12:  // INQUIRY
        return true;
    default:
        return false;
    }
}

// The command block is allocated with calloc together with its trailing buffer, so it is released
// with free.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
}  // namespace

bool split_host_port(const std::string &address, std::string *host, int *port)
{
    // The last colon splits, so a bracketed IPv6 host keeps its inner colons: "[::1]:8080" gives
    // "[::1]" and 8080, while ":80" and "host:" are refused.
    size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size())
        return false;
    std::string digits = address.substr(colon + 1);
    // At most five digits keeps atoi far from overflow; port 0 passes, so the system can choose
    // the port.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int p = atoi(digits.c_str());
    if (p > 65535)
        return false;
    *host = address.substr(0, colon);
    *port = p;
    return true;
}

std::string published_relay_address(const std::string &listen_host, int port)
{
    std::string host = listen_host;
    // Only these two wildcard spellings are replaced. gethostname gets one byte less than the
    // zeroed array, so the name stays terminated even when truncated, and an error or an empty
    // name falls back to "localhost".
    if (host == "[::]" || host == "0.0.0.0") {
        char name[HOST_NAME_MAX + 1] = {0};
        host = gethostname(name, sizeof(name) - 1) == 0 && name[0] ? name : "localhost";
    }
    return host + ":" + std::to_string(port);
}

class RelayServer::Service final : public wuxo::relay::DriveRelay::Service {
public:
    Service(std::shared_ptr<DriveTransport> drives, int node) : drives_(std::move(drives)), node_(node) {}

    grpc::Status Command(grpc::ServerContext *, const wuxo::relay::DriveCommand *in,
                         wuxo::relay::DriveAnswer *out) override
    {
        uint32_t buflen = in->buflen();
        // These checks run before any allocation: the CDB must fit dc_cdb and the buffer must fit
        // MAX_BUFFER, so the calloc below is bounded.
        if (in->cdb().empty() || in->cdb().size() > sizeof(docdb_t::dc_cdb) || buflen > MAX_BUFFER)
            return {grpc::StatusCode::INVALID_ARGUMENT, "malformed drive command"};
        if (!carried((uint8_t)in->cdb()[0]))
            return {grpc::StatusCode::PERMISSION_DENIED,
                    "the relay does not carry operation code " + std::to_string((uint8_t)in->cdb()[0])};
        // Outgoing data must match buflen exactly, because exactly buflen bytes are copied from it
        // below.
        if (in->buftype() == DC_BUF_OUT && in->data_out().size() != buflen)
            return {grpc::StatusCode::INVALID_ARGUMENT, "the command's data is not its buffer's length"};
        // One zeroed block holds the header and the buffer, so a DC_BUF_IN buffer starts zeroed
        // and io_ertxt starts empty.
        std::unique_ptr<docdb_t, FreeDeleter> dc(static_cast<docdb_t *>(calloc(1, sizeof(docdb_t) + buflen)));
        if (!dc)
            return {grpc::StatusCode::RESOURCE_EXHAUSTED, "no memory for the command's buffer"};
        // The command names this node, so the transport runs it on its own drives.
        dc->dc_hdr.io_node = (vlk_u8)node_;
        dc->dc_hdr.io_cmd = SCCMD_DOCDB;
        dc->dc_hdr.io_len = (vlk_u32)(sizeof(docdb_t) + buflen);
        memcpy(dc->dc_cdb, in->cdb().data(), in->cdb().size());
        dc->dc_buftype = (char)in->buftype();
        dc->dc_buflen = buflen;
        dc->dc_msec = in->msec();
        if (in->buftype() == DC_BUF_OUT)
            memcpy(dc->dc_buffer, in->data_out().data(), buflen);
        // Only the WWN is filled in; the transport finds the drive by it.
        disk_t disk;
        memset(&disk, 0, sizeof(disk));
        disk.d_wwn = in->wwn();
        status_t result = drives_->drive_command(&disk, dc.get());
        // A transport failure still answers OK at the gRPC level, and the failure travels in
        // result, status and text. This lets the sender tell a failed command from a relay that
        // cannot be reached.
        out->set_result((uint32_t)result);
        out->set_status(dc->dc_status);
        out->set_sense(dc->dc_sense, sizeof(dc->dc_sense));
        out->set_xferedlen(dc->dc_xferedlen);
        // The whole buffer goes back, not just dc_xferedlen bytes; the sender clips it to its own
        // length.
        if (in->buftype() == DC_BUF_IN)
            out->set_data_in(dc->dc_buffer, buflen);
        // strnlen bounds the text in case io_ertxt fills its array without a terminator.
        out->set_ertxt(std::string(dc->dc_hdr.io_ertxt, strnlen(dc->dc_hdr.io_ertxt, sizeof(dc->dc_hdr.io_ertxt))));
        return grpc::Status::OK;
    }

private:
    std::shared_ptr<DriveTransport> drives_;
    int node_;
};

// service_ is declared before server_, so the server is destroyed first and the service it
// dispatches to outlives it.
RelayServer::RelayServer(std::shared_ptr<DriveTransport> drives, int node, const std::string &listen,
                         const RelayTls &tls)
    : service_(std::make_unique<Service>(std::move(drives), node))
{
    std::string host;
    int port = 0;
    if (!split_host_port(listen, &host, &port))
        throw std::runtime_error("the relay's address " + listen + " is not host:port");
    grpc::ServerBuilder builder;
    int chosen = 0;
    // chosen stays 0 when the port cannot be bound, so the check below covers both a null server
    // and an unbound port.
    builder.AddListeningPort(listen, relay_server_credentials(tls), &chosen);
    builder.SetMaxReceiveMessageSize(MAX_MESSAGE);
    builder.SetMaxSendMessageSize(MAX_MESSAGE);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    if (!server_ || chosen == 0)
        throw std::runtime_error("the relay cannot listen on " + listen);
    // The published port is the one actually bound, so a server listening on port 0 publishes the
    // port the system chose.
    address_ = published_relay_address(host, chosen);
}

RelayServer::~RelayServer()
{
    // Shutdown waits up to one second for running commands; any still running after that are
    // cancelled.
    if (server_)
        server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

}  // namespace vlk::relay
