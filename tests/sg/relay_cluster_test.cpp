// Three faked Linux nodes of one system on etcd: nodes 0 and 1 see drives A and B (a shared
// enclosure), node 2 alone sees drive C; node 0 is master. Every node runs its udev monitor and
// serves its drives over its relay, so the master reaches C through node 2: an upgrade stamps all
// three, C going offline on node 2 is queued by node 2 and pulled at once through it into the
// master's dump directory, a change that two nodes see is queued once, and with node 2 gone (or
// another drive at C's device) C's commands find no path without anything hanging.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "etcd_cluster.h"
#include "relay/relayed_drives.h"
#include "event_records.h"
#include "vlk_evt.h"
#include "sg_env.h"
#include "sim/file_util.h"
#include "sim_fixture.h"

using namespace wuxo_sg;
using wuxo_e2e::count;

namespace {

const uint64_t A = 0x5000C500000A0001ull, B = 0x5000C500000A0002ull, C = 0x5000C500000A0003ull;
const uint64_t D = 0x5000C500000A0004ull;
const char MONITOR_LINE[] = "vlk: drive events from udev queued";
const char SERVING_LINE[] = "vlk: this node's drives served to the other nodes at 127.0.0.1:";
const uint64_t C_HISTORY = 600 * 1024;  // three 256 KiB reads

class SgRelayClusterTest : public ::testing::Test {
protected:
    wuxo_test::EtcdCluster etcd{1};
    std::array<std::unique_ptr<FakeNode>, 3> nodes;
    std::array<std::unique_ptr<wuxo_e2e::Daemon>, 3> daemons;

    void SetUp() override
    {
        ASSERT_FALSE(umockdev_preload().empty()) << "umockdev's preload library " << UMOCKDEV_PRELOAD << " is missing";
        ASSERT_TRUE(etcd.up());
        for (auto &n : nodes)
            n = std::make_unique<FakeNode>();
        for (int n : {0, 1}) {
            nodes[n]->add(0, disk(A, "SGRELAYA", 64 * 1024));
            nodes[n]->add(1, disk(B, "SGRELAYB", 64 * 1024));
        }
        nodes[2]->add(0, disk(C, "SGRELAYC", C_HISTORY));
        // Node 0 first, so that it is master; each node pulls the drives it is primary of.
        start(0);
        ASSERT_TRUE(daemons[0]->wait_for([](const std::string &o) { return count(o, "ACL handler is starting") == 1; }))
            << daemons[0]->out() << daemons[0]->err();
        start(1);
        start(2);
        for (int n = 0; n < 3; n++)
            ASSERT_TRUE(daemons[n]->wait_for(
                [&](const std::string &) {
                    return count(daemons[n]->err(), MONITOR_LINE) == 1 && count(daemons[n]->err(), SERVING_LINE) == 1;
                },
                std::chrono::seconds(30)))
                << "node " << n << ": " << daemons[n]->err();
        ASSERT_TRUE(master_logged("WUXO finished on PD 5000C500000A0001")) << daemons[0]->out();
        ASSERT_TRUE(daemons[2]->wait_for(
            [](const std::string &o) { return count(o, "WUXO finished on PD 5000C500000A0003") == 1; }))
            << daemons[2]->out();
    }

    std::map<std::string, std::string> env_of(int n)
    {
        auto env = nodes[n]->env();
        env["VLK_ETCD"] = etcd.endpoints();
        env["VLK_NODE"] = std::to_string(n);
        env["VLK_RELAY"] = "127.0.0.1:0";
        return env;
    }
    void start(int n)
    {
        daemons[n] = std::make_unique<wuxo_e2e::Daemon>(std::vector<std::string>{wuxo_e2e::wuxo_bin(), "-C", "1"},
                                                        env_of(n), nodes[n]->dir + "/daemon.log");
    }
    // vlk-sim on node 0, as an operator there would run it.
    wuxo_e2e::Result sim_on_node0(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {wuxo_e2e::vlk_sim_bin()};
        argv.insert(argv.end(), args.begin(), args.end());
        return wuxo_e2e::run(argv, env_of(0), std::chrono::seconds(60));
    }
    // An upgrade queued as the operator's tool queues it (its system description aside).
    void post_upgrade()
    {
        std::string hex;
        char byte[3];
        for (unsigned char c : vlk::bare_event_record(EVT_ONLINE_UPGRADE, 0)) {
            snprintf(byte, sizeof(byte), "%02x", c);
            hex += byte;
        }
        auto posted = sim_on_node0({"event-raw", hex});
        ASSERT_EQ(posted.status, 0) << posted.err;
    }
    bool master_logged(const std::string &line, int times = 1)
    {
        return daemons[0]->wait_for([&](const std::string &o) { return count(o, line) >= times; },
                                    std::chrono::seconds(60));
    }
    std::vector<std::string> dumps(int n, const std::string &serial)
    {
        std::vector<std::string> out;
        for (const std::string &name : wuxo_test::list_dir(nodes[n]->dump_dir()))
            if (name.find("_UDU_" + serial + "_") != std::string::npos)
                out.push_back(name);
        return out;
    }
};

TEST_F(SgRelayClusterTest, UpgradeStampsEveryDriveOfTheSystemThroughTheNodeThatSeesIt)
{
    post_upgrade();
    ASSERT_TRUE(master_logged("Number of bytes written", 3)) << daemons[0]->out() << daemons[0]->err();
    EXPECT_EQ(count(daemons[0]->out(), "ACL event received. system_upgrade."), 3) << daemons[0]->out();
    for (uint64_t wwn : {A, B})
        EXPECT_NE(nodes[0]->acl_page(wwn).find("ChangeCause:system_upgrade\t"), std::string::npos) << std::hex << wwn;
    // C's stamp reached C on node 2, through its relay; node 1 (secondary of A and B) sent nothing.
    EXPECT_NE(nodes[2]->acl_page(C).find("ChangeCause:system_upgrade\t"), std::string::npos);
    EXPECT_NE(nodes[2]->acl_page(C).find("\tDriveWWN:5000C500000A0003\t"), std::string::npos);
    EXPECT_EQ(count(nodes[2]->trace(C), "cdb=4C0140"), 1) << nodes[2]->trace(C);
    for (uint64_t wwn : {A, B})
        EXPECT_EQ(count(nodes[1]->trace(wwn), "cdb=4C"), 0) << nodes[1]->trace(wwn);
    EXPECT_EQ(count(daemons[0]->out(), "Error writing ACL page"), 0) << daemons[0]->out();
}

// A drive that appears on node 2 is published by node 2 before its event is queued: the master
// finds it and stamps it through node 2.
TEST_F(SgRelayClusterTest, DriveAppearingOnAnotherNodeIsStampedThroughIt)
{
    nodes[2]->add(1, disk(D, "SGRELAYD", 64 * 1024));
    ASSERT_TRUE(master_logged("ACL event received. pd 5000C500000A0004. disk_present.")) << daemons[0]->out();
    ASSERT_TRUE(master_logged("Number of bytes written")) << daemons[0]->out() << daemons[0]->err();
    EXPECT_NE(nodes[2]->acl_page(D).find("ChangeCause:disk_present\t"), std::string::npos) << daemons[0]->out();
    EXPECT_EQ(count(daemons[2]->err(), "vlk: drive 5000C500000A0004 (/dev/sg1) appeared: present event queued"), 1)
        << daemons[2]->err();
}

TEST_F(SgRelayClusterTest, OfflineDriveOfAnotherNodeIsQueuedThereAndPulledThroughItAtOnce)
{
    nodes[2]->set_state(0, "offline");
    ASSERT_TRUE(daemons[2]->wait_for(
        [&](const std::string &) {
            return count(daemons[2]->err(), "vlk: drive 5000C500000A0003 (0:0:0:0) is offline: change to invalid queued") ==
                   1;
        },
        std::chrono::seconds(30)))
        << daemons[2]->err();
    ASSERT_TRUE(master_logged("ACL event received. pd 5000C500000A0003. valid->invalid(drive_failure).")) << daemons[0]->out();
    ASSERT_TRUE(master_logged("Number of bytes written")) << daemons[0]->out() << daemons[0]->err();
    std::string log = daemons[0]->out();
    // The master's immediate pull, before its stamp, with the dump in its own dump directory.
    size_t pull = log.find("WUXO started on pd 5000C500000A0003");
    ASSERT_NE(pull, std::string::npos) << log;
    EXPECT_LT(pull, log.find("ACL event received. pd 5000C500000A0003"));
    EXPECT_EQ(count(log, "Error dumping log."), 0) << log;
    auto names = dumps(0, "SGRELAYC");
    ASSERT_EQ(names.size(), 1u) << log;
    EXPECT_TRUE(vlk::sim::read_file(nodes[0]->dump_dir() + names[0]) ==
                FakeNode::history(disk(C, "", C_HISTORY).desc));
    // Node 2's own pull of its first cycle, then the master's through node 2, then the stamp.
    std::string trace = nodes[2]->trace(C);
    EXPECT_EQ(count(trace, "cdb=3C3C03"), 2) << trace;
    EXPECT_EQ(count(trace, "cdb=4C0140"), 1) << trace;
    EXPECT_GT(trace.rfind("cdb=4C0140"), trace.rfind("cdb=3C1CFF")) << trace;
    EXPECT_NE(nodes[2]->acl_page(C).find("ChangeCause:valid->invalid(drive_failure)\t"), std::string::npos);
}

// A goes offline as both nodes that see it find out: the change is queued once.
TEST_F(SgRelayClusterTest, ChangeThatTwoNodesSeeIsQueuedOnce)
{
    const std::string queued = "vlk: drive 5000C500000A0001 (0:0:0:0) is offline: change to invalid queued";
    nodes[0]->set_state(0, "offline");
    nodes[1]->set_state(0, "offline");
    for (int n : {0, 1})
        ASSERT_TRUE(daemons[n]->wait_for([&](const std::string &) { return count(daemons[n]->err(), queued) == 1; },
                                         std::chrono::seconds(30)))
            << "node " << n << ": " << daemons[n]->err();
    // Events are handled in order: once an event queued after both is handled, so are theirs.
    post_upgrade();
    ASSERT_TRUE(master_logged("ACL event received. system_upgrade.", 3)) << daemons[0]->out();
    ASSERT_TRUE(master_logged("Number of bytes written", 4)) << daemons[0]->out();
    EXPECT_EQ(count(daemons[0]->out(), "ACL event received. pd 5000C500000A0001. valid->invalid(drive_failure)."), 1)
        << daemons[0]->out();
}

TEST_F(SgRelayClusterTest, KilledNodesDriveFindsNoPathAndNothingHangs)
{
    daemons[2]->kill_now();
    post_upgrade();
    // A and B are stamped; C, still listed until node 2's lease runs out, has no path: node 2's relay
    // refuses, and by the stamp's retry node 2 may be gone from the directory too.
    ASSERT_TRUE(master_logged("Error writing ACL page. Drive: 5000C500000A0003. Message: no path to drive "
                              "5000C500000A0003: "))
        << daemons[0]->out() << daemons[0]->err();
    ASSERT_TRUE(master_logged("Number of bytes written", 2)) << daemons[0]->out();
    std::string log = daemons[0]->out();
    EXPECT_NE(daemons[0]->err().find("vlk: node 2 (relay 127.0.0.1:"), std::string::npos) << daemons[0]->err();
    EXPECT_NE(daemons[0]->err().find("cannot be reached for drive 5000C500000A0003"), std::string::npos)
        << daemons[0]->err();
    EXPECT_EQ(count(nodes[2]->trace(C), "cdb=4C"), 0);
    // The master goes on: the next event is handled.
    nodes[0]->set_state(1, "offline");
    EXPECT_TRUE(master_logged("ACL event received. pd 5000C500000A0002. valid->invalid(drive_failure).")) << log;
    EXPECT_TRUE(daemons[0]->running());
}

// Another drive at C's device on node 2: a command sent to node 2's relay for C, or for a drive
// node 2 never saw, has no path there, and the drive at the device receives nothing.
TEST_F(SgRelayClusterTest, RelayedCommandForADriveNotAtItsDeviceFindsNoPath)
{
    std::string err = daemons[2]->err();
    size_t at = err.find(SERVING_LINE);
    ASSERT_NE(at, std::string::npos) << err;
    std::string address = err.substr(at + strlen(SERVING_LINE) - strlen("127.0.0.1:"));
    address = address.substr(0, address.find('\n'));
    nodes[2]->replace(0, disk(D, "SGRELAYD", 64 * 1024));
    // A sender that names node 2 for the drive, as the master does while node 2's keys still list C.
    struct Node2Only : vlk::relay::RelayPeers {
        std::string address;
        bool serving(uint64_t, std::vector<vlk::relay::RelayPeer> *out, std::string *) override
        {
            *out = {{2, address}};
            return true;
        }
    };
    auto peers = std::make_shared<Node2Only>();
    peers->address = address;
    vlk::relay::RelayedDrives sender(0, nullptr, peers, vlk::relay::RelayTls{});
    for (uint64_t wwn : {C, A}) {
        SCOPED_TRACE(wwn);
        const uint32_t piece = 256 * 1024;
        std::unique_ptr<docdb_t, decltype(&free)> dc(static_cast<docdb_t *>(calloc(1, sizeof(docdb_t) + piece)), free);
        dc->dc_hdr.io_node = 2;
        dc->dc_hdr.io_cmd = SCCMD_DOCDB;
        dc->dc_hdr.io_len = sizeof(docdb_t) + piece;
        const uint8_t read[10] = {0x3C, 0x1C, 0x80, 0, 0, 0, 0x04, 0, 0, 0};
        memcpy(dc->dc_cdb, read, sizeof(read));
        dc->dc_buftype = DC_BUF_IN;
        dc->dc_buflen = piece;
        disk_t disk;
        memset(&disk, 0, sizeof(disk));
        disk.d_wwn = wwn;
        EXPECT_EQ(sender.drive_command(&disk, dc.get()), TE_NOPATH) << dc->dc_hdr.io_ertxt;
        EXPECT_EQ(dc->dc_xferedlen, 0u);
        char wwn_text[17];
        snprintf(wwn_text, sizeof(wwn_text), "%016llX", (unsigned long long)wwn);
        // Node 2 may not have rediscovered yet: then C's device, held open, answers that it is gone.
        std::string said = dc->dc_hdr.io_ertxt;
        EXPECT_TRUE(said.find(std::string("drive ") + wwn_text) != std::string::npos ||
                    (wwn == C && said == "/dev/sg0: No such device"))
            << said;
    }
    EXPECT_EQ(count(nodes[2]->trace(D), "cdb=3C"), 0) << nodes[2]->trace(D);
}

}  // namespace
