// Which node owns which drive of a Linux node's disk-show answer: alone, the node is primary of all
// it sees; on etcd the answer is the system's, from every live node's published drives, and a node
// whose lease ends gives its drives to the next node that sees them.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "etcd_cluster.h"
#include "host/etcd_drive_directory.h"
#include "host/host_pieces.h"
#include "host/published_drives.h"
#include "platform.h"
#include "sim/file_util.h"
#include "sim_fixture.h"

using namespace vlk::host;

extern char **environ;

namespace {
const char PREFIX[] = "/wuxo-test/";
const uint64_t SHARED = 0x5000C500000000A1ull;  // a drive that several nodes see
const uint64_t ALONE = 0x5000C500000000B2ull;   // a drive that one node sees

LocalDrive drive(uint64_t wwn, int sg, const std::string &serial)
{
    LocalDrive d;
    d.devnode = "/dev/sg" + std::to_string(sg);
    d.sg_number = sg;
    d.wwn = wwn;
    d.vendor = "SEAGATE";
    d.product = "ST4000NM0023";
    d.revision = "0004";
    d.serial = serial;
    return d;
}

// A node's host system manager whose drives are what the test says it sees, not what udev finds.
struct Node {
    std::shared_ptr<std::vector<LocalDrive>> seen = std::make_shared<std::vector<LocalDrive>>();
    std::unique_ptr<HostSystemManager> manager;
    EtcdDriveDirectory *directory = nullptr;  // owned by the manager; null when alone

    explicit Node(int node)
    {
        auto given = seen;
        auto local = std::make_shared<LocalDrives>([given] { return Discovery{*given, {}}; });
        manager = std::make_unique<HostSystemManager>(SystemIdentity{"lab", "SG1", 1, 1, "4.2", ""}, node, local);
    }
    Node(int node, std::shared_ptr<vlk::EtcdClient> client, std::chrono::seconds ttl = std::chrono::seconds(2)) : Node(node)
    {
        auto dir = std::make_unique<EtcdDriveDirectory>(std::move(client), PREFIX, node, ttl);
        directory = dir.get();
        manager->set_directory(std::move(dir));
    }

    // The disk-show answer, narrowed to one drive when `only` is set; empty with the reason when it fails.
    std::vector<disk_t> show(uint64_t only = 0, std::string *why = nullptr)
    {
        auto *req = static_cast<pdscmd_t *>(calloc(1, sizeof(pdscmd_t)));
        req->mc.mc_opcode = MCPD_SHOW;
        req->mc.mc_size = sizeof(pdscmd_t);
        req->pscmd_spec.ps_flags = PS_ALL;
        req->pscmd_spec.ps_wwn = only;
        mcall_t *call = &req->mc;
        std::vector<disk_t> out;
        if (manager->management_call(&call) == 0) {
            auto *answer = reinterpret_cast<pdscmd_t *>(call);
            out.assign(answer->pscmd_disks, answer->pscmd_disks + answer->pscmd_count);
        } else if (why) {
            *why = call->mc_ertxt;
        }
        free(call);
        return out;
    }
};

const disk_t *find(const std::vector<disk_t> &disks, uint64_t wwn)
{
    for (const disk_t &d : disks)
        if (d.d_wwn == wwn)
            return &d;
    return nullptr;
}

// primary, secondary, and the handles of their paths (the drive's /dev/sgN on each node).
struct Owners {
    int primary, secondary;
    uint64_t primary_handle, secondary_handle;
    bool operator==(const Owners &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Owners &o)
{
    return os << "primary " << o.primary << " (sg" << o.primary_handle << "), secondary " << o.secondary << " (sg"
              << o.secondary_handle << ")";
}

Owners owners(const disk_t &d)
{
    EXPECT_TRUE(d.d_port[0].p_present);
    EXPECT_EQ(d.d_port[1].p_present, d.d_port[1].p_node >= 0);
    return {d.d_port[0].p_node, d.d_port[1].p_node, d.d_port[0].p_handle, d.d_port[1].p_handle};
}

// A child process, killed and reaped when its scope ends, however the test leaves it.
struct Child {
    pid_t pid = -1;
    ~Child() { end(); }
    void end()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

Owners owners_of(Node &asking, uint64_t wwn)
{
    std::vector<disk_t> disks = asking.show();
    const disk_t *d = find(disks, wwn);
    if (!d) {
        ADD_FAILURE() << "drive " << std::hex << wwn << " is not in the answer";
        return {-2, -2, 0, 0};
    }
    return owners(*d);
}
}  // namespace

TEST(DriveOwners, LowestNodeIsPrimaryAndTheNextSecondary)
{
    struct Case {
        const char *what;
        std::vector<NodeDrive> seen;
        std::vector<std::pair<int, int>> owners;  // (primary, secondary) in answer order
    } cases[] = {
        {"one node", {{2, drive(1, 0, "a")}, {2, drive(2, 1, "b")}}, {{2, -1}, {2, -1}}},
        {"given in any order", {{7, drive(1, 4, "a")}, {3, drive(1, 0, "a")}, {5, drive(1, 2, "a")}}, {{3, 5}}},
        {"two paths on one node count once", {{1, drive(1, 3, "a")}, {1, drive(1, 1, "a")}}, {{1, -1}}},
        {"two paths, then another node", {{0, drive(1, 3, "a")}, {0, drive(1, 1, "a")}, {4, drive(1, 0, "a")}},
         {{0, 4}}},
        {"ordered by primary, then device",
         {{1, drive(3, 0, "c")}, {0, drive(2, 5, "b")}, {0, drive(1, 6, "a")}},
         {{0, -1}, {0, -1}, {1, -1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<SystemDrive> got = assign_owners(c.seen);
        std::vector<std::pair<int, int>> pairs;
        for (const SystemDrive &d : got)
            pairs.emplace_back(d.primary, d.secondary);
        EXPECT_EQ(pairs, c.owners);
    }
    // The record is the primary's view (its device), the secondary's path its own device.
    std::vector<SystemDrive> got = assign_owners({{4, drive(1, 0, "a")}, {0, drive(1, 3, "a")}, {0, drive(1, 1, "a")}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].drive.sg_number, 1);
    EXPECT_EQ(got[0].secondary_sg, 0);
    // And the order within a node is its devices' order.
    got = assign_owners({{0, drive(2, 5, "b")}, {0, drive(1, 6, "a")}});
    EXPECT_EQ(got[0].drive.wwn, 2u);
}

TEST(DriveOwners, AloneTheNodeIsPrimaryOfAllItSees)
{
    Node node(3);
    *node.seen = {drive(SHARED, 0, "Z1"), drive(ALONE, 2, "Z2")};
    std::vector<disk_t> disks = node.show();
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(owners(disks[0]), (Owners{3, -1, 0, 0}));
    EXPECT_EQ(owners(disks[1]), (Owners{3, -1, 2, 0}));
    EXPECT_EQ(disks[1].d_id, 2u);
    EXPECT_STREQ(disks[1].d_serial_num, "Z2");
    EXPECT_EQ(node.show(ALONE).size(), 1u);
    node.seen->pop_back();
    EXPECT_EQ(node.show().size(), 1u);  // discovered again at every call
}

TEST(DriveOwners, RecordTextKeepsWhatTheDiskRecordNeeds)
{
    LocalDrive d = drive(SHARED, 12, "Z \"odd\"=1");
    d.vendor = "ATA     ";
    d.in_enclosure = true;
    d.cage = 3;
    d.slot = 17;
    d.cage_fw = "0110";
    LocalDrive back;
    ASSERT_TRUE(parse_drive_record(drive_record_text(d), &back)) << drive_record_text(d);
    EXPECT_EQ(back.sg_number, 12);
    EXPECT_EQ(back.vendor, d.vendor);
    EXPECT_EQ(back.product, d.product);
    EXPECT_EQ(back.revision, d.revision);
    EXPECT_EQ(back.serial, d.serial);
    EXPECT_TRUE(back.in_enclosure);
    EXPECT_EQ(back.cage, 3u);
    EXPECT_EQ(back.slot, 17u);
    EXPECT_EQ(back.cage_fw, "0110");
    LocalDrive bare;
    ASSERT_TRUE(parse_drive_record(drive_record_text(drive(ALONE, 0, "")), &bare));
    EXPECT_FALSE(bare.in_enclosure);
    for (const char *bad : {"", "drive vendor=x", "cage sg=1", "drive sg=-1", "drive sg=1 cage=x slot=1"})
        EXPECT_FALSE(parse_drive_record(bad, &back)) << bad;
}

// The owners a node keeps key by key, as the watch brings the keys, are those assign_owners gives
// for the same drives: through puts, changed records, removals, keys that do not count, a whole
// read again and changes of what the node itself sees. Random steps, checked after each.
TEST(DriveOwners, KeptKeyByKeyAsAssignOwnersGivesThem)
{
    const std::string dir = "/p/drives/";
    const int SELF = 0;
    PublishedDrives view(dir, SELF);
    std::map<std::string, NodeDrive> counted;  // key -> the drive it publishes, other nodes' keys that count
    std::map<std::string, mvccpb::KeyValue> stored;  // every key as etcd would hold it
    std::vector<LocalDrive> own;
    std::mt19937 random(17);
    auto pick = [&](int n) { return (int)(random() % (unsigned)n); };
    // A node sees drive w through /dev/sg(3w + 0..2), so no two drives share a device on one node.
    auto seen_by = [&](uint64_t wwn) { return drive(wwn, (int)wwn * 3 + pick(3), "S" + std::to_string(pick(4))); };
    auto answer = [](const std::vector<SystemDrive> &drives) {
        std::vector<std::tuple<uint64_t, int, int, int, int, std::string>> out;
        for (const SystemDrive &d : drives)
            out.emplace_back(d.drive.wwn, d.primary, d.secondary, d.secondary_sg, d.drive.sg_number, d.drive.serial);
        return out;
    };
    for (int step = 0; step < 3000; step++) {
        int node = pick(4), what = pick(10);
        uint64_t wwn = 1 + (uint64_t)pick(10), lease = 1 + (uint64_t)pick(2);
        char name[64];
        snprintf(name, sizeof(name), "%s%d/%016llx/%016llx", dir.c_str(), node, (unsigned long long)wwn,
                 (unsigned long long)lease);
        if (what < 5) {  // a publisher's put; now and then on no lease or another, or not a record
            LocalDrive d = seen_by(wwn);
            mvccpb::KeyValue kv;
            kv.set_key(name);
            kv.set_value(what == 4 ? "garbage" : drive_record_text(d));
            kv.set_lease(what == 3 ? (int64_t)(3 - lease) : pick(8) == 0 ? 0 : (int64_t)lease);
            view.put(kv);
            stored[name] = kv;
            d.wwn = wwn;
            if (node != SELF && kv.lease() == (int64_t)lease && what != 4)
                counted[name] = NodeDrive{node, d};
            else
                counted.erase(name);
        } else if (what < 8) {  // a key deleted, or its lease ended
            view.remove(name);
            stored.erase(name);
            counted.erase(name);
        } else if (what == 8) {  // what this node sees changes
            own.clear();
            for (uint64_t w = 1; w <= 10; w++)
                for (int paths = pick(3) == 0 ? 2 : pick(2); paths > 0; paths--)
                    own.push_back(seen_by(w));
            view.set_own(own);
        } else if (pick(10) == 0) {  // the watch was lost: everything read again
            view.clear();
            for (const auto &[key, kv] : stored)
                view.put(kv);
        }
        std::vector<NodeDrive> all;
        for (const auto &[key, d] : counted)
            all.push_back(d);
        for (const LocalDrive &d : own)
            all.push_back(NodeDrive{SELF, d});
        ASSERT_EQ(answer(*view.system_drives()), answer(assign_owners(all))) << "step " << step;
    }
}

// Host system managers of several nodes over one etcd member.
class EtcdDriveDirectoryTest : public ::testing::Test {
protected:
    wuxo_test::EtcdCluster etcd{1};
    std::shared_ptr<vlk::EtcdClient> client;
    void SetUp() override
    {
        ASSERT_TRUE(etcd.up());
        client = std::make_shared<vlk::EtcdClient>(std::vector<std::string>{etcd.endpoint(0)});
    }
};

TEST_F(EtcdDriveDirectoryTest, EveryNodeAnswersForTheWholeSystem)
{
    Node n0(0, client), n1(1, client), n2(2, client);
    *n2.seen = {drive(SHARED, 4, "Z1")};
    *n1.seen = {drive(ALONE, 0, "Z2")};
    *n0.seen = {drive(SHARED, 1, "Z1")};
    // Each node publishes at its disk-show; until the others have, it answers for what it knows.
    EXPECT_EQ(owners_of(n2, SHARED), (Owners{2, -1, 4, 0}));
    EXPECT_EQ(n2.show().size(), 1u);
    n1.show();
    n0.show();
    for (Node *asking : {&n0, &n1, &n2}) {
        std::vector<disk_t> disks = asking->show();
        ASSERT_EQ(disks.size(), 2u);
        // In the order of the primary node: the shared drive (node 0's) first.
        EXPECT_EQ(disks[0].d_wwn, SHARED);
        EXPECT_EQ(owners(disks[0]), (Owners{0, 2, 1, 4}));
        EXPECT_EQ(disks[0].d_id, 1u);  // the primary's device
        EXPECT_STREQ(disks[0].d_serial_num, "Z1");
        EXPECT_STREQ(disks[0].d_vendor_id, "SEAGATE");
        EXPECT_EQ(owners(disks[1]), (Owners{1, -1, 0, 0}));
        EXPECT_STREQ(disks[1].d_serial_num, "Z2");
    }
    // Narrowed to one drive that another node sees alone.
    std::vector<disk_t> one = n2.show(ALONE);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(owners(one[0]), (Owners{1, -1, 0, 0}));

    // A drive that node 0 no longer sees is node 2's alone at node 0's next disk-show.
    n0.seen->clear();
    EXPECT_EQ(owners_of(n0, SHARED), (Owners{2, -1, 4, 0}));
    EXPECT_EQ(owners_of(n1, SHARED), (Owners{2, -1, 4, 0}));
}

TEST_F(EtcdDriveDirectoryTest, ANodeWhoseLeaseEndsDropsOut)
{
    Node n0(0, client), n1(1, client), n2(2, client);
    *n0.seen = {drive(SHARED, 0, "Z1"), drive(ALONE, 1, "Z2")};
    *n1.seen = {drive(SHARED, 3, "Z1")};
    *n2.seen = {drive(SHARED, 5, "Z1")};
    n0.show();
    n2.show();
    EXPECT_EQ(owners_of(n1, SHARED), (Owners{0, 1, 0, 3}));
    ASSERT_NE(find(n1.show(), ALONE), nullptr);

    // Node 0's lease ends as it would when its process dies.
    int64_t lease = n0.directory->lease_id();
    ASSERT_NE(lease, 0);
    ASSERT_TRUE(client->lease_revoke(lease).ok());
    EXPECT_EQ(owners_of(n1, SHARED), (Owners{1, 2, 3, 5}));
    EXPECT_EQ(owners_of(n2, SHARED), (Owners{1, 2, 3, 5}));
    EXPECT_EQ(find(n2.show(), ALONE), nullptr);

    // A process that lives on publishes again on a new lease at its next disk-show.
    EXPECT_EQ(owners_of(n0, SHARED), (Owners{0, 1, 0, 3}));
    EXPECT_NE(n0.directory->lease_id(), lease);
    EXPECT_EQ(owners_of(n2, SHARED), (Owners{0, 1, 0, 3}));
    ASSERT_NE(find(n2.show(), ALONE), nullptr);
}

// A node's process published its drives, then is killed: the lease it kept alive runs out, and the
// drives it was primary of go to the next node that sees them.
TEST_F(EtcdDriveDirectoryTest, AKilledNodesDrivesGoToTheNextNode)
{
    char drives[2][32];
    snprintf(drives[0], sizeof(drives[0]), "%llx:7", (unsigned long long)SHARED);
    snprintf(drives[1], sizeof(drives[1]), "%llx:8", (unsigned long long)ALONE);
    std::string member = etcd.endpoint(0), node = "0", ttl = "2";
    std::vector<char *> argv = {const_cast<char *>(DRIVE_PUBLISHER), member.data(), const_cast<char *>(PREFIX),
                                node.data(), ttl.data(), drives[0], drives[1], nullptr};
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&files, out[0]);
    Child publisher;
    int spawned = posix_spawn(&publisher.pid, DRIVE_PUBLISHER, &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    close(out[1]);
    if (spawned != 0)
        publisher.pid = -1;
    ASSERT_EQ(spawned, 0);
    FILE *said = fdopen(out[0], "r");
    char line[64] = "";
    long long lease = 0;
    bool published = fgets(line, sizeof(line), said) != nullptr && sscanf(line, "published %lld", &lease) == 1;
    fclose(said);
    ASSERT_TRUE(published && lease != 0) << "the publisher did not publish: " << line;

    Node n1(1, client);
    *n1.seen = {drive(SHARED, 2, "Z1")};
    EXPECT_EQ(owners_of(n1, SHARED), (Owners{0, 1, 7, 2}));
    ASSERT_NE(find(n1.show(), ALONE), nullptr);
    // While the process lives its lease is kept alive past its TTL, and its drives with it.
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - since < std::chrono::seconds(5)) {
        int64_t left = 0;
        ASSERT_TRUE(client->lease_time_to_live(lease, &left).ok());
        ASSERT_GT(left, 0) << "the lease ran out while its process lived";
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(owners_of(n1, SHARED), (Owners{0, 1, 7, 2}));

    publisher.end();
    // Its keys go when etcd ends the lease, a TTL after the last renewal: asked until then, boundedly.
    auto killed = std::chrono::steady_clock::now();
    Owners now = owners_of(n1, SHARED);
    while (now.primary == 0 && std::chrono::steady_clock::now() - killed < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = owners_of(n1, SHARED);
    }
    EXPECT_EQ(now, (Owners{1, -1, 2, 0}));
    EXPECT_EQ(find(n1.show(), ALONE), nullptr);
    printf("node 0's drives went to node 1 %.1f s after the kill (lease TTL 2 s)\n",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
}

// Keys under drives/ that no live publisher holds: a node's drive is counted only when etcd holds
// the key on the lease its name gives, so a forged or leftover key makes no node an owner.
// Who takes a drive's commands: the live nodes that see it, lowest first, with the relay address
// each serving process published; a node whose process ends drops out with its address.
TEST_F(EtcdDriveDirectoryTest, RelayAddressesOfTheLiveNodesThatSeeADrive)
{
    Node n0(0, client), n2(2, client);
    auto n1 = std::make_unique<Node>(1, client);
    *n0.seen = {drive(SHARED, 1, "Z1")};
    *n1->seen = {drive(SHARED, 3, "Z1"), drive(ALONE, 4, "Z2")};
    *n2.seen = {};
    n1->directory->set_relay_address("10.0.0.1:7001");
    n1->show();
    n0.directory->set_relay_address("10.0.0.0:7000");
    n0.show();
    using Peers = std::vector<std::pair<int, std::string>>;
    auto serving = [](Node &asking, uint64_t wwn) {
        asking.show();  // the view holds every write made before
        std::vector<vlk::relay::RelayPeer> peers;
        std::string why;
        EXPECT_TRUE(asking.directory->serving(wwn, &peers, &why)) << why;
        Peers out;
        for (const auto &p : peers)
            out.emplace_back(p.node, p.address);
        return out;
    };
    EXPECT_EQ(serving(n2, SHARED), (Peers{{0, "10.0.0.0:7000"}, {1, "10.0.0.1:7001"}}));
    EXPECT_EQ(serving(n2, ALONE), (Peers{{1, "10.0.0.1:7001"}}));
    EXPECT_EQ(serving(n0, ALONE), (Peers{{1, "10.0.0.1:7001"}}));
    EXPECT_EQ(serving(n2, 0x5000C500000000FFull), Peers{});
    // A process that publishes drives but serves nothing (a tool) gives no address.
    Node tool(2, client);
    *tool.seen = {drive(ALONE, 0, "Z2")};
    tool.show();
    EXPECT_EQ(serving(n0, ALONE), (Peers{{1, "10.0.0.1:7001"}, {2, ""}}));
    n1.reset();  // its lease revoked: its keys and address go
    EXPECT_EQ(serving(n0, ALONE), (Peers{{2, ""}}));
    EXPECT_EQ(serving(n0, SHARED), (Peers{{0, "10.0.0.0:7000"}}));
}

TEST_F(EtcdDriveDirectoryTest, KeysNotOnTheLeaseTheyNameAreIgnored)
{
    int64_t other = 0;
    ASSERT_TRUE(client->lease_grant(600, &other).ok());
    struct Case {
        const char *what;
        uint64_t named;  // the lease in the key's name
        int64_t on;      // the lease etcd holds it on
    } cases[] = {
        {"on no lease", 0x694d9a1b2c3d4e5full, 0},
        {"on another lease than its name", 0x694d9a1b2c3d4e5full, other},
        {"named after the lease it is on, which a live process holds: counted", (uint64_t)other, other},
    };
    Node n1(1, client);
    *n1.seen = {drive(SHARED, 3, "Z1")};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char name[64];
        snprintf(name, sizeof(name), "%sdrives/0/%016llx/%016llx", PREFIX, (unsigned long long)SHARED,
                 (unsigned long long)c.named);
        etcdserverpb::PutRequest forged;
        forged.set_key(name);
        forged.set_value(drive_record_text(drive(SHARED, 9, "Z1")));
        forged.set_lease(c.on);
        etcdserverpb::PutResponse put;
        ASSERT_TRUE(client->put(forged, &put).ok());
        bool counted = c.named == (uint64_t)c.on;
        EXPECT_EQ(owners_of(n1, SHARED), counted ? (Owners{0, 1, 9, 3}) : (Owners{1, -1, 3, 0}));
        etcdserverpb::TxnRequest remove;
        remove.add_success()->mutable_request_delete_range()->set_key(name);
        etcdserverpb::TxnResponse removed;
        ASSERT_TRUE(client->txn(remove, &removed).ok());
    }
}

// Far past gRPC's 4 MiB message limit: 30,000 published keys. The first disk-show reads them in
// pages; later ones read nothing whole again, whatever the other nodes change.
TEST_F(EtcdDriveDirectoryTest, ThirtyThousandPublishedKeysStillGiveADiskShow)
{
    const int NODES = 8, PER_NODE = 3750;
    const uint64_t FIRST = 0x5000C50100000000ull;
    {
        std::vector<std::unique_ptr<Node>> publishers;
        for (int n = 0; n < NODES; n++) {
            publishers.push_back(std::make_unique<Node>(n + 1, client, std::chrono::seconds(30)));
            for (int i = 0; i < PER_NODE; i++)
                publishers.back()->seen->push_back(
                    drive(FIRST + (uint64_t)n * PER_NODE + (uint64_t)i, i, "S" + std::to_string(i)));
        }
        for (auto &p : publishers)
            ASSERT_FALSE(p->show().empty());
        Node asking(0, client);
        *asking.seen = {drive(SHARED, 0, "Z1")};
        std::string why;
        std::vector<disk_t> disks = asking.show(0, &why);
        ASSERT_EQ(disks.size(), (size_t)(NODES * PER_NODE + 1)) << why;
        const disk_t *last = find(disks, FIRST + NODES * PER_NODE - 1);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(owners(*last), (Owners{NODES, -1, PER_NODE - 1, 0}));

        publishers[2]->seen->pop_back();  // one drive fewer on node 3
        publishers[2]->show();
        disks = asking.show(0, &why);
        EXPECT_EQ(disks.size(), (size_t)(NODES * PER_NODE)) << why;
        EXPECT_EQ(find(disks, FIRST + 3 * PER_NODE - 1), nullptr);
        EXPECT_EQ(asking.directory->whole_reads(), 1);
    }
}

// Three values of 1.4 MiB under drives/ (etcd takes up to 1.5 MiB each): together they exceed a
// message, alone none does. The whole read asks for them in smaller pages.
TEST_F(EtcdDriveDirectoryTest, LargeValuesAreReadInSmallerPages)
{
    for (int i = 0; i < 3; i++) {
        etcdserverpb::PutRequest big;
        big.set_key(std::string(PREFIX) + "drives/large/" + std::to_string(i));
        big.set_value(std::string(1400 * 1024, 'x'));
        etcdserverpb::PutResponse put;
        ASSERT_TRUE(client->put(big, &put).ok());
    }
    Node n0(0, client);
    *n0.seen = {drive(ALONE, 1, "Z2")};
    std::string why;
    EXPECT_EQ(n0.show(0, &why).size(), 1u) << why;
}

// The member that a node's watch is on dies: the view is read whole again through another member,
// and the disk-show answers with what changed meanwhile.
TEST(EtcdDriveDirectoryWatch, ALostWatchIsFollowedByAWholeRead)
{
    wuxo_test::EtcdCluster etcd(3);
    ASSERT_TRUE(etcd.up());
    auto client = std::make_shared<vlk::EtcdClient>(std::vector<std::string>{etcd.endpoint(0), etcd.endpoint(1),
                                                                             etcd.endpoint(2)});
    Node n0(0, client, std::chrono::seconds(5)), n1(1, client, std::chrono::seconds(5));
    *n0.seen = {drive(SHARED, 0, "Z1")};
    *n1.seen = {drive(SHARED, 2, "Z1"), drive(ALONE, 3, "Z2")};
    n0.show();
    EXPECT_EQ(owners_of(n1, SHARED), (Owners{0, 1, 0, 2}));
    EXPECT_EQ(n1.directory->whole_reads(), 1);

    etcd.stop(0);
    n0.seen->clear();
    // A write lost with the member fails the disk-show, which the daemon asks again.
    std::string why;
    std::vector<disk_t> answer;
    auto since = std::chrono::steady_clock::now();
    while ((answer = n0.show(0, &why)).empty() && std::chrono::steady_clock::now() - since < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(answer.empty()) << why;
    EXPECT_EQ(owners_of(n1, SHARED), (Owners{1, -1, 2, 0}));
    EXPECT_EQ(n1.directory->whole_reads(), 2);
}

// The Linux node that the platform composes on etcd answers the disk-show call with the drives
// another node published (whatever udev finds on this machine besides).
TEST_F(EtcdDriveDirectoryTest, ComposedLinuxNodeAnswersForTheSystem)
{
    Node other(1, client);
    *other.seen = {drive(ALONE, 6, "Z2")};
    ASSERT_EQ(other.show().size(), 1u);

    std::string dir = wuxo_test::make_temp_dir("wuxo-directory");
    vlk::sim::write_file_atomic(dir + "/system.conf", "name=lab\nserial=SG1\nrelease=4.2\n");
    vlk::PlatformConfig c;
    c.sim_dir = dir;
    c.node = 0;
    c.system = "host";
    c.drives = "sg";
    c.system_conf = dir + "/system.conf";
    c.etcd_members = {etcd.endpoint(0)};
    c.etcd_prefix = PREFIX;
    c.repository = c.events = c.mastership = "etcd";
    {
        vlk::Platform p = vlk::compose(c);
        auto *req = static_cast<pdscmd_t *>(calloc(1, sizeof(pdscmd_t)));
        req->mc.mc_opcode = MCPD_SHOW;
        req->mc.mc_size = sizeof(pdscmd_t);
        req->pscmd_spec.ps_wwn = ALONE;
        mcall_t *call = &req->mc;
        ASSERT_EQ(p.system->management_call(&call), 0) << call->mc_ertxt;
        auto *answer = reinterpret_cast<pdscmd_t *>(call);
        ASSERT_EQ(answer->pscmd_count, 1u);
        EXPECT_EQ(owners(answer->pscmd_disks[0]), (Owners{1, -1, 6, 0}));
        free(call);
    }
    wuxo_test::remove_tree(dir);
}
