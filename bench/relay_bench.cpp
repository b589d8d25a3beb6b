// The relay's cost: a 256 KiB READ BUFFER of a simulated drive's error history run on this node's
// own transport, against the same read sent through another node's relay on loopback (its gRPC
// server in this process, the sender as a node that does not see the drive). One run of `reads`
// reads each, after a warm-up; prints each side's time per read and their ratio.
//   usage: relay_bench [reads]   (default 200)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "relay/relay_server.h"
#include "relay/relayed_drives.h"
#include "sim/drive.h"
#include "sim/drive_files.h"
#include "sim/file_util.h"
#include "vlk_docdb.h"

namespace {
const uint64_t WWN = 0x5000C50000BE0001ull;
const uint32_t PIECE = 256 * 1024;
const int SERVING_NODE = 1, SENDING_NODE = 0;

// The serving node's own transport: the simulated drive model, as the faked nodes run it.
class ModelDrives : public vlk::DriveTransport {
public:
    ModelDrives(std::string dir, vlk::sim::DriveDesc desc) : dir_(std::move(dir)), desc_(std::move(desc)) {}
    status_t drive_command(const disk_t *, docdb_t *dc) override
    {
        vlk::sim::ScsiOutcome o = vlk::sim::run_drive_command(files_, dir_, desc_, SERVING_NODE, dc->dc_cdb,
                                                              dc->dc_buffer, dc->dc_buflen);
        dc->dc_xferedlen = o.xfer;
        dc->dc_status = (vlk_u32)o.status;
        return (status_t)o.status;
    }

private:
    std::string dir_;
    vlk::sim::DriveDesc desc_;
    vlk::sim::DriveFiles files_;
};

struct FreeDocdb {
    void operator()(docdb_t *p) const { free(p); }
};

std::unique_ptr<docdb_t, FreeDocdb> read_request(int node, const uint8_t *cdb)
{
    std::unique_ptr<docdb_t, FreeDocdb> dc(static_cast<docdb_t *>(calloc(1, sizeof(docdb_t) + PIECE)));
    dc->dc_hdr.io_node = (vlk_u8)node;
    dc->dc_hdr.io_cmd = SCCMD_DOCDB;
    dc->dc_hdr.io_len = (vlk_u32)(sizeof(docdb_t) + PIECE);
    memcpy(dc->dc_cdb, cdb, 10);
    dc->dc_buftype = DC_BUF_IN;
    dc->dc_buflen = PIECE;
    dc->dc_msec = 30000;
    return dc;
}

// Seconds per read of the first 256 KiB of the snapshot through `drives`, the command naming the
// serving node as the daemon names a drive's primary.
double per_read(vlk::DriveTransport &drives, int reads)
{
    const uint8_t read[10] = {0x3C, 0x1C, 0x80, 0, 0, 0, (uint8_t)(PIECE >> 16), (uint8_t)(PIECE >> 8), (uint8_t)PIECE, 0};
    disk_t disk;
    memset(&disk, 0, sizeof(disk));
    disk.d_wwn = WWN;
    auto dc = read_request(SERVING_NODE, read);
    for (int i = 0; i < 10; i++)  // warm-up: the drive's files, the connection
        drives.drive_command(&disk, dc.get());
    auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < reads; i++)
        if (drives.drive_command(&disk, dc.get()) != TE_PASS || dc->dc_xferedlen != PIECE)
            throw std::runtime_error(std::string("a read failed: ") + dc->dc_hdr.io_ertxt);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / reads;
}

struct OnlyNode : vlk::relay::RelayPeers {
    std::string address;
    bool serving(uint64_t, std::vector<vlk::relay::RelayPeer> *out, std::string *) override
    {
        *out = {{SERVING_NODE, address}};
        return true;
    }
};
}  // namespace

int main(int argc, char **argv)
{
    int reads = argc > 1 ? atoi(argv[1]) : 200;
    if (reads <= 0) {
        fprintf(stderr, "usage: relay_bench [reads]\n");
        return 2;
    }
    char tmpl[] = "/tmp/relay-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("relay_bench: temporary directory");
        return 1;
    }
    std::string dir = tmpl;
    vlk::sim::DriveDesc desc;
    desc.wwn = WWN;
    desc.history = 4 * PIECE;
    auto local = std::make_shared<ModelDrives>(dir, desc);
    const uint8_t snapshot[10] = {0x3C, 0x1C, 0x03, 0, 0, 0, 0, 0, 0, 0};
    disk_t disk;
    memset(&disk, 0, sizeof(disk));
    disk.d_wwn = WWN;
    auto snap = read_request(SERVING_NODE, snapshot);
    snap->dc_buflen = 0;
    snap->dc_buftype = DC_BUF_NONE;
    snap->dc_hdr.io_len = sizeof(docdb_t);
    local->drive_command(&disk, snap.get());

    vlk::relay::RelayServer server(local, SERVING_NODE, "127.0.0.1:0", vlk::relay::RelayTls{});
    auto peers = std::make_shared<OnlyNode>();
    peers->address = server.address();
    // A node that sees no drive itself: every command goes to the serving node's relay.
    vlk::relay::RelayedDrives sender(SENDING_NODE, nullptr, peers, vlk::relay::RelayTls{});

    double here = per_read(*local, reads);
    double relayed = per_read(sender, reads);
    printf("== 256 KiB READ BUFFER, local against relayed on loopback (%d reads each, one run)\n", reads);
    printf("local:   %8.1f us per read\n", here * 1e6);
    printf("relayed: %8.1f us per read\n", relayed * 1e6);
    printf("ratio relayed/local: %.2f\n", relayed / here);
    std::string rm = "rm -rf '" + dir + "'";
    return system(rm.c_str()) == 0 ? 0 : 1;
}
