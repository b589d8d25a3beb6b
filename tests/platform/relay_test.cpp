// The drive-command relay in one process: a node's relay server over a transport the test
// controls, and another node's relayed transport sending to it. What comes back is what the
// serving node's transport gave, byte for byte; a node that cannot be reached is passed over for
// the next that sees the drive, and with none left the command has no path; a relay that does not
// answer in time is a time-out, within a bounded wait.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <condition_variable>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/relay_credentials.h"
#include "relay/relay_server.h"
#include "relay/relayed_drives.h"
#include "vlk_docdb.h"

using namespace vlk::relay;

namespace {
const uint64_t WWN = 0x5000C500000000C3ull;
const uint32_t PIECE = 256 * 1024;  // a pull's READ BUFFER

struct FreeDocdb {
    void operator()(docdb_t *p) const { free(p); }
};
using Request = std::unique_ptr<docdb_t, FreeDocdb>;

Request request(int node, std::vector<uint8_t> cdb, char buftype, uint32_t buflen, uint32_t msec = 0)
{
    Request dc(static_cast<docdb_t *>(calloc(1, sizeof(docdb_t) + buflen)));
    dc->dc_hdr.io_node = (vlk_u8)node;
    dc->dc_hdr.io_cmd = SCCMD_DOCDB;
    dc->dc_hdr.io_len = (vlk_u32)(sizeof(docdb_t) + buflen);
    memcpy(dc->dc_cdb, cdb.data(), cdb.size());
    dc->dc_buftype = buftype;
    dc->dc_buflen = buflen;
    dc->dc_msec = msec;
    return dc;
}

disk_t disk_of(uint64_t wwn)
{
    disk_t d;
    memset(&d, 0, sizeof(d));
    d.d_wwn = wwn;
    return d;
}

// The serving node's own transport: answers as the test says and keeps what it was sent.
struct ScriptedDrives : vlk::DriveTransport {
    std::function<status_t(const disk_t *, docdb_t *)> answer;
    std::mutex m;
    std::vector<uint64_t> wwns;
    std::vector<std::string> data_out;
    status_t drive_command(const disk_t *pd, docdb_t *dc) override
    {
        {
            std::lock_guard<std::mutex> g(m);
            wwns.push_back(pd->d_wwn);
            data_out.emplace_back(reinterpret_cast<const char *>(dc->dc_buffer),
                                  dc->dc_buftype == DC_BUF_OUT ? dc->dc_buflen : 0);
        }
        return answer(pd, dc);
    }
};

struct FixedPeers : RelayPeers {
    std::vector<RelayPeer> peers;
    bool serving(uint64_t, std::vector<RelayPeer> *out, std::string *) override
    {
        *out = peers;
        return true;
    }
};

// A loopback address where nothing listens: bound, never listened on, closed.
std::string closed_address()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Node 2 serves its drives; node 0 sends.
class RelayTest : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedDrives> node2_drives = std::make_shared<ScriptedDrives>();
    std::unique_ptr<RelayServer> server;
    std::shared_ptr<FixedPeers> peers = std::make_shared<FixedPeers>();
    std::shared_ptr<ScriptedDrives> node0_drives = std::make_shared<ScriptedDrives>();
    std::unique_ptr<RelayedDrives> node0;
    void SetUp() override
    {
        server = std::make_unique<RelayServer>(node2_drives, 2, "127.0.0.1:0", RelayTls{});
        peers->peers = {{2, server->address()}};
        node0 = std::make_unique<RelayedDrives>(0, node0_drives, peers, RelayTls{}, std::chrono::milliseconds(500));
    }
};

// The same answer through the relay as from the serving node's transport itself.
TEST_F(RelayTest, AnswersComeBackAsTheServingNodesTransportGaveThem)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> cdb;
        char buftype;
        uint32_t buflen;
        status_t result;
        uint32_t xfered;
        std::vector<uint8_t> sense;
        std::string text;
    } cases[] = {
        {"a whole READ BUFFER", {0x3C, 0x1C, 0x80, 0, 0, 0, 0x04, 0, 0, 0}, DC_BUF_IN, PIECE, TE_PASS, PIECE, {}, ""},
        {"a short read, CHECK CONDITION with sense",
         {0x3C, 0x1C, 0x80, 0, 0, 0, 0x04, 0, 0, 0},
         DC_BUF_IN,
         PIECE,
         TE_CHKCOND,
         4096,
         {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x24, 0, 0, 0, 0, 0},
         "Check Condition"},
        {"a recovered error: success with its sense", {0x3C, 0x1C, 0x80, 0, 0, 0, 0x04, 0, 0, 0}, DC_BUF_IN, 512,
         TE_PASS, 512, {0x70, 0, 0x01, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x17, 0x01, 0, 0, 0, 0}, ""},
        {"a LOG SELECT's data", {0x4C, 0x01, 0x40, 0, 0, 0, 0, 0x05, 0x04, 0}, DC_BUF_OUT, 1284, TE_PASS, 1284, {}, ""},
        {"the drive is not at its device", {0x3C, 0x1C, 0x80, 0, 0, 0, 0x04, 0, 0, 0}, DC_BUF_IN, PIECE, TE_NOPATH, 0,
         {}, "drive 5000C500000000C3 is no longer at /dev/sg3 (drive 5000C500000000D4 answers there)"},
        {"a time-out on the serving node", {0x4D, 0, 0x4F, 0, 0, 0, 0, 0x02, 0, 0}, DC_BUF_IN, 512, TE_TIMEOUT, 0, {},
         "/dev/sg3: command timed out"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        node2_drives->answer = [&c](const disk_t *, docdb_t *dc) {
            for (uint32_t i = 0; c.buftype == DC_BUF_IN && i < dc->dc_buflen; i++)
                dc->dc_buffer[i] = (uint8_t)(i * 7 + 3);
            if (!c.sense.empty())  // an empty vector's data() may be null, which memcpy must not get
                memcpy(dc->dc_sense, c.sense.data(), c.sense.size());
            dc->dc_xferedlen = c.xfered;
            snprintf(dc->dc_hdr.io_ertxt, sizeof(dc->dc_hdr.io_ertxt), "%s", c.text.c_str());
            dc->dc_status = (vlk_u32)c.result;
            return c.result;
        };
        disk_t disk = disk_of(WWN);
        Request here = request(2, c.cdb, c.buftype, c.buflen);
        Request relayed = request(2, c.cdb, c.buftype, c.buflen);
        for (uint32_t i = 0; c.buftype == DC_BUF_OUT && i < c.buflen; i++)
            here->dc_buffer[i] = relayed->dc_buffer[i] = (uint8_t)(i ^ 0x5A);
        status_t local = node2_drives->drive_command(&disk, here.get());
        EXPECT_EQ(node0->drive_command(&disk, relayed.get()), local);
        EXPECT_EQ(relayed->dc_status, here->dc_status);
        EXPECT_EQ(relayed->dc_xferedlen, here->dc_xferedlen);
        EXPECT_EQ(memcmp(relayed->dc_sense, here->dc_sense, sizeof(here->dc_sense)), 0);
        EXPECT_STREQ(relayed->dc_hdr.io_ertxt, here->dc_hdr.io_ertxt);
        EXPECT_EQ(memcmp(relayed->dc_buffer, here->dc_buffer, c.buflen), 0);
        EXPECT_EQ(relayed->dc_hdr.io_node, 2);
        std::lock_guard<std::mutex> g(node2_drives->m);
        // The serving node was asked for the drive the sender expects, with the sender's data.
        EXPECT_EQ(node2_drives->wwns.back(), WWN);
        EXPECT_TRUE(node2_drives->data_out.back() == node2_drives->data_out[node2_drives->data_out.size() - 2]);
    }
    EXPECT_TRUE(node0_drives->wwns.empty());  // nothing ran on the sending node
}

// Only the daemon's commands cross: a WRITE BUFFER (firmware download) is refused before it runs.
TEST_F(RelayTest, CommandsTheDaemonDoesNotSendAreRefused)
{
    node2_drives->answer = [](const disk_t *, docdb_t *dc) {
        dc->dc_status = TE_PASS;
        return TE_PASS;
    };
    disk_t disk = disk_of(WWN);
    Request dc = request(2, {0x3B, 0x05, 0, 0, 0, 0, 0, 0x02, 0, 0}, DC_BUF_OUT, 512);
    EXPECT_EQ(node0->drive_command(&disk, dc.get()), TE_FAIL);
    EXPECT_NE(std::string(dc->dc_hdr.io_ertxt).find("does not carry operation code 59"), std::string::npos)
        << dc->dc_hdr.io_ertxt;
    std::lock_guard<std::mutex> g(node2_drives->m);
    EXPECT_TRUE(node2_drives->wwns.empty());
}

// The node the command names is dead: the next live node that sees the drive takes it; with none
// left it has no path, each passed node said on standard error.
TEST_F(RelayTest, UnreachableNodeIsPassedOverAndNoneLeftIsNoPath)
{
    node2_drives->answer = [](const disk_t *, docdb_t *dc) {
        dc->dc_xferedlen = dc->dc_buflen;
        dc->dc_status = TE_PASS;
        return TE_PASS;
    };
    std::string dead = closed_address();
    disk_t disk = disk_of(WWN);
    peers->peers = {{1, dead}, {2, server->address()}};
    Request dc = request(1, {0x3C, 0x1C, 0x80, 0, 0, 0, 0x04, 0, 0, 0}, DC_BUF_IN, PIECE);
    EXPECT_EQ(node0->drive_command(&disk, dc.get()), TE_PASS);
    EXPECT_EQ(dc->dc_xferedlen, PIECE);

    for (auto peer_list : {std::vector<RelayPeer>{{1, dead}}, std::vector<RelayPeer>{{1, ""}},
                           std::vector<RelayPeer>{}}) {
        peers->peers = peer_list;
        Request lost = request(1, {0x3C, 0x1C, 0x80, 0, 0, 0, 0x04, 0, 0, 0}, DC_BUF_IN, PIECE);
        auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(node0->drive_command(&disk, lost.get()), TE_NOPATH);
        EXPECT_EQ(lost->dc_status, (vlk_u32)TE_NOPATH);
        EXPECT_EQ(lost->dc_xferedlen, 0u);
        EXPECT_NE(std::string(lost->dc_hdr.io_ertxt).find("5000C500000000C3"), std::string::npos)
            << lost->dc_hdr.io_ertxt;
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    }
    // A node that sees the drive itself runs it when the named node is gone.
    peers->peers = {{1, dead}, {0, ""}};
    node0_drives->answer = node2_drives->answer;
    Request here = request(1, {0x3C, 0x1C, 0x80, 0, 0, 0, 0x04, 0, 0, 0}, DC_BUF_IN, PIECE);
    EXPECT_EQ(node0->drive_command(&disk, here.get()), TE_PASS);
    EXPECT_EQ(node0_drives->wwns.size(), 1u);
    EXPECT_EQ(here->dc_hdr.io_node, 1);
}

// The serving node stalls: the sender gives up at the command's time-out and the margin, and
// sends it nowhere else (it may have run).
TEST_F(RelayTest, RelayThatDoesNotAnswerInTimeIsATimeOut)
{
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    node2_drives->answer = [&](const disk_t *, docdb_t *dc) {
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, std::chrono::seconds(10), [&] { return released; });
        dc->dc_status = TE_PASS;
        return TE_PASS;
    };
    auto other = std::make_shared<ScriptedDrives>();
    other->answer = node2_drives->answer;
    RelayServer third(other, 3, "127.0.0.1:0", RelayTls{});
    peers->peers = {{2, server->address()}, {3, third.address()}};
    disk_t disk = disk_of(WWN);
    Request dc = request(2, {0x4D, 0, 0x4F, 0, 0, 0, 0, 0x02, 0, 0}, DC_BUF_IN, 512, 300);
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(node0->drive_command(&disk, dc.get()), TE_TIMEOUT);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, std::chrono::milliseconds(800));  // 300 ms of the command and the 500 ms margin
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(dc->dc_status, (vlk_u32)TE_TIMEOUT);
    EXPECT_NE(std::string(dc->dc_hdr.io_ertxt).find("node 2"), std::string::npos) << dc->dc_hdr.io_ertxt;
    {
        std::lock_guard<std::mutex> g(m);
        released = true;
    }
    cv.notify_all();
    std::lock_guard<std::mutex> g(other->m);
    EXPECT_TRUE(other->wwns.empty());
}

}  // namespace

namespace {
// A CA and a node certificate it signs (for 127.0.0.1, usable by a server and a client), made with
// openssl in `dir`; `name` prefixes the files.
void make_certificates(const std::string &dir, const std::string &name)
{
    std::string cmd =
        "set -e; cd '" + dir + "'; "
        "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth,clientAuth\\n' > " + name + ".ext; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
        "-ca.key -out " + name + "-ca.pem -days 1 -subj /CN=" + name + "-ca 2>/dev/null; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " + name +
        ".csr -subj /CN=" + name + "-node 2>/dev/null; "
        "openssl x509 -req -in " + name + ".csr -CA " + name + "-ca.pem -CAkey " + name + "-ca.key -CAcreateserial -out " +
        name + ".pem -days 1 -extfile " + name + ".ext 2>/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0) << "openssl (Debian package openssl) could not make the certificates";
}
}  // namespace

// With the cluster's TLS files both ends check each other: a sender in plain text, or one whose
// certificate another CA signed, never reaches the relay.
TEST(RelayTls, OnlyASenderWithTheClustersCertificateReachesTheRelay)
{
    char tmpl[] = "/tmp/relay-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    make_certificates(dir, "cluster");
    make_certificates(dir, "stranger");
    RelayTls cluster = relay_tls_from_files(dir + "/cluster-ca.pem", dir + "/cluster.pem", dir + "/cluster.key");
    RelayTls stranger = relay_tls_from_files(dir + "/cluster-ca.pem", dir + "/stranger.pem", dir + "/stranger.key");
    EXPECT_THROW(relay_tls_from_files(dir + "/cluster-ca.pem", "", ""), std::runtime_error);
    EXPECT_THROW(relay_tls_from_files(dir + "/none.pem", dir + "/cluster.pem", dir + "/cluster.key"), std::runtime_error);

    auto drives = std::make_shared<ScriptedDrives>();
    drives->answer = [](const disk_t *, docdb_t *dc) {
        dc->dc_xferedlen = dc->dc_buflen;
        dc->dc_status = TE_PASS;
        return TE_PASS;
    };
    RelayServer server(drives, 2, "127.0.0.1:0", cluster);
    auto peers = std::make_shared<FixedPeers>();
    peers->peers = {{2, server.address()}};
    struct Case {
        const char *what;
        RelayTls tls;
        status_t expected;
    } cases[] = {
        {"the cluster's certificate", cluster, TE_PASS},
        {"plain text", RelayTls{}, TE_NOPATH},
        {"a certificate of another CA", stranger, TE_NOPATH},
    };
    disk_t disk = disk_of(WWN);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RelayedDrives sender(0, drives, peers, c.tls, std::chrono::milliseconds(500));
        Request dc = request(2, {0x3C, 0x1C, 0x80, 0, 0, 0, 0x04, 0, 0, 0}, DC_BUF_IN, PIECE, 1000);
        EXPECT_EQ(sender.drive_command(&disk, dc.get()), c.expected) << dc->dc_hdr.io_ertxt;
    }
    std::lock_guard<std::mutex> g(drives->m);
    EXPECT_EQ(drives->wwns.size(), 1u);  // only the cluster's sender got through
    std::string rm = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
}
