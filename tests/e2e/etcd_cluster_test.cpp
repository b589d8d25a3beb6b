// Two nodes' daemons on a three-member etcd: one master consumes events, the other takes over
// when it is killed with an event in hand, and both go on when etcd members die.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

#include "daemon_env.h"
#include "etcd/etcd_client.h"
#include "env_guard.h"
#include "etcd_cluster.h"
#include "sim/file_util.h"

using namespace wuxo_e2e;

namespace {

const char *A = "502000A000000A00", *B = "502000A000000B00";
const char *CYCLE = "0.0001";  // days: a pull per node every few seconds

std::function<bool(const std::string &)> has(const std::string &text, int times = 1)
{
    return [text, times](const std::string &o) { return count(o, text) >= times; };
}

std::string received(const char *wwn, const char *cause)
{
    return std::string("ACL event received. pd ") + wwn + ". " + cause + ".";
}

class EtcdClusterTest : public ::testing::Test {
protected:
    SimSystem s;
    wuxo_test::EtcdCluster etcd{3};
    wuxo_test::EnvGuard env;  // VLK_ETCD for the daemons and the tools
    std::unique_ptr<Daemon> n0, n1;
    void SetUp() override
    {
        ASSERT_TRUE(etcd.up());
        env.set("VLK_ETCD", etcd.endpoints().c_str());
        s.sim({"create", "nodes=2", "cages=1", "drives=0"});
        s.sim({"system", "serial=E2E00009"});
        for (const char *wwn : {A, B}) {
            bool first = wwn == A;
            s.sim({"drive", "add", std::string("wwn=") + wwn, first ? "id=0" : "id=1", "vendor=VSIMDRV",
                   "product=VX1000SAS12G0A01", "fw=KB03", first ? "serial=SERA" : "serial=SERB",
                   first ? "primary=0" : "primary=1", first ? "secondary=1" : "secondary=0", "history=64k"});
        }
        // Node 0 first, so it is the master; node 1 campaigns behind it.
        n0 = s.start(0, {"-C", CYCLE});
        ASSERT_TRUE(n0->wait_for(has("ACL handler is starting"))) << n0->out();
        n1 = s.start(1, {"-C", CYCLE});
        ASSERT_TRUE(n1->wait_for(has("ACL handler is waiting to become system master node..."))) << n1->out();
    }
    std::string cause_on(const char *wwn)
    {
        std::string list = vlk::sim::read_file_if_exists(s.dir + "/drives/" + wwn + "/acl_last.bin");
        std::smatch m;
        return std::regex_search(list, m, std::regex("ChangeCause:([^\t]*)\t")) ? m[1].str() : "<none>";
    }
    bool queue_drains(const Daemon &d)
    {
        return d.wait_for([&](const std::string &) { return s.sim({"events"}).empty(); });
    }
    // Both nodes record at least one more pull than they had.
    void both_go_on_collecting()
    {
        int before0 = count(n0->out(), "Updating PR table"), before1 = count(n1->out(), "Updating PR table");
        EXPECT_TRUE(n0->wait_for(has("Updating PR table", before0 + 1))) << n0->out();
        EXPECT_TRUE(n1->wait_for(has("Updating PR table", before1 + 1))) << n1->out();
    }
};

TEST_F(EtcdClusterTest, TheOtherNodeTakesOverTheEventInHandAndNothingIsLostOrHandledTwice)
{
    Result master = run({WUXOCTL_BIN, "master"}, s.env(1));
    EXPECT_EQ(master.out, "node 0 is master; this is node 1\n") << master.err;

    s.sim({"event", "drive_fw", std::string("wwn=") + B});
    ASSERT_TRUE(n0->wait_for(has(received(B, "drive_fw")))) << n0->out();
    ASSERT_TRUE(queue_drains(*n0));

    // The first LOG SELECT to A fails and the master pauses before its retry, the event in hand.
    s.sim({"fault", "add", "op=docdb:logselect", std::string("wwn=") + A, "times=1", "sense=06/29/00"});
    s.sim({"event", "admitpd", std::string("wwn=") + A});
    s.sim({"event", "cage_fw", std::string("wwn=") + B});
    ASSERT_TRUE(n0->wait_for([&](const std::string &) { return count(s.trace(A), "CHECK 06/29/00") == 1; }))
        << n0->out();
    std::string before = n1->out();
    n0->kill_now();
    EXPECT_EQ(count(before, "ACL handler is starting"), 0);  // one master consumed until now
    EXPECT_EQ(count(s.sim({"events"}), "type="), 2);

    ASSERT_TRUE(n1->wait_for(has("ACL handler is starting"))) << n1->out();
    ASSERT_TRUE(n1->wait_for(has(received(A, "admitpd")))) << n1->out();
    ASSERT_TRUE(n1->wait_for(has(received(B, "cage_fw")))) << n1->out();
    ASSERT_TRUE(queue_drains(*n1));
    std::string log1 = n1->out();
    EXPECT_EQ(count(log1, received(B, "drive_fw")), 0);  // acknowledged by the old master
    EXPECT_EQ(count(log1, received(A, "admitpd")), 1);
    EXPECT_LT(log1.find(received(A, "admitpd")), log1.find(received(B, "cage_fw")));  // queue order
    EXPECT_EQ(cause_on(A), "admitpd");
    master = run({WUXOCTL_BIN, "master"}, s.env(0));
    EXPECT_EQ(master.out, "node 1 is master; this is node 0\n") << master.err;
}

// A master that stalls past its lease's TTL has lost mastership when it runs again: its next fetch
// fails and it ends through the daemon's fatal path, having handled nothing of the other's.
TEST_F(EtcdClusterTest, AMasterThatStalledPastItsLeaseEndsItselfWhenItRunsAgain)
{
    n0->pause();
    ASSERT_TRUE(n1->wait_for(has("ACL handler is starting"))) << n1->out();
    s.sim({"event", "drive_fw", std::string("wwn=") + A});
    ASSERT_TRUE(n1->wait_for(has(received(A, "drive_fw")))) << n1->out();
    ASSERT_TRUE(queue_drains(*n1));
    n0->resume();
    ASSERT_TRUE(n0->wait_for([&](const std::string &) {
        return n0->err().find("Assertion failed: status == EM_SUCCESS") != std::string::npos;
    })) << n0->err();
    ASSERT_TRUE(n0->wait_for([&](const std::string &) { return !n0->running(); }));
    EXPECT_EQ(count(n0->out(), received(A, "drive_fw")), 0);
    EXPECT_TRUE(n1->running());
}

// Two of three members down: no lease can be renewed and no transaction committed. The master
// ends through its fatal path (a supervisor would start it again; the test does), repository
// failures are logged with the repository's code and retried at later slots, and once the members
// are back one node is master again and both collect.
TEST_F(EtcdClusterTest, WithTwoMembersDownTheMasterEndsAndTheNodesRecoverWhenTheyReturn)
{
    etcd.stop(1);
    etcd.stop(2);
    ASSERT_TRUE(n0->wait_for([&](const std::string &) {
        return n0->err().find("Assertion failed: status == EM_SUCCESS") != std::string::npos;
    })) << n0->err();
    auto no_server = [](const std::string &o) { return count(o, "code 17") + count(o, "Code 17") > 0; };
    ASSERT_TRUE(n1->wait_for(no_server)) << n1->out();  // PR_NO_SVR
    EXPECT_TRUE(n1->running());

    ASSERT_TRUE(etcd.restart(1));
    ASSERT_TRUE(etcd.restart(2));
    n0 = s.start(0, {"-C", CYCLE});  // as the supervisor would
    auto master_of = [&](const std::string &text) {
        return count(n0->out(), text) + count(n1->out(), text);
    };
    ASSERT_TRUE(n1->wait_for([&](const std::string &) { return master_of("ACL handler is starting") == 1; }))
        << n0->out() << n1->out();
    s.sim({"event", "drive_fw", std::string("wwn=") + A});
    ASSERT_TRUE(n1->wait_for([&](const std::string &) { return master_of(received(A, "drive_fw")) == 1; }))
        << n0->out() << n1->out();
    ASSERT_TRUE(queue_drains(*n1));
    both_go_on_collecting();
    EXPECT_EQ(master_of("ACL handler is starting"), 1);
}

TEST_F(EtcdClusterTest, DaemonsGoOnWhenAMemberDiesAndThenTheOneInUse)
{
    // The daemons talk to the first member listed while it answers.
    etcd.stop(2);
    s.sim({"event", "drive_fw", std::string("wwn=") + A});
    ASSERT_TRUE(n0->wait_for(has(received(A, "drive_fw")))) << n0->out();
    both_go_on_collecting();

    ASSERT_TRUE(etcd.restart(2));
    etcd.stop(0);
    s.sim({"event", "cage_fw", std::string("wwn=") + A});
    ASSERT_TRUE(n0->wait_for(has(received(A, "cage_fw")))) << n0->out();
    ASSERT_TRUE(queue_drains(*n0));
    both_go_on_collecting();
    EXPECT_TRUE(n0->running());
    EXPECT_TRUE(n1->running());
    EXPECT_EQ(count(n1->out(), "ACL handler is starting"), 0);  // the master kept its lease throughout
    EXPECT_EQ(cause_on(A), "cage_fw");
}

// The control tools against etcd, no daemon running: records, the queue and mastership are etcd's.
TEST(EtcdTools, RecordsEventsAndMastershipThroughEtcd)
{
    wuxo_test::EtcdCluster etcd(1);
    ASSERT_TRUE(etcd.up());
    wuxo_test::EnvGuard env;
    env.set("VLK_ETCD", etcd.endpoints().c_str());
    env.set("VLK_ETCD_PREFIX", "/tools/");
    SimSystem s;
    s.sim({"create", "nodes=2", "cages=1", "drives=0"});
    s.sim({"drive", "add", std::string("wwn=") + A, "id=0", "vendor=VSIMDRV", "product=VX1000SAS12G0A01",
           "fw=KB03", "serial=SERA", "primary=0", "secondary=1"});
    s.sim({"repo", "set", A, "node0=0", "node1=1", "time0=1700000000", "time1=0"});
    EXPECT_NE(s.sim({"repo", "get", A}).find("time0=1700000000"), std::string::npos);
    EXPECT_FALSE(vlk::sim::file_exists(s.dir + "/repository.sqlite"));
    vlk::EtcdClient client({etcd.endpoint(0)});
    etcdserverpb::RangeRequest markers;  // each tool's commit marker went with its process
    markers.set_key("/tools/commits/");
    markers.set_range_end(vlk::etcd_prefix_end(markers.key()));
    markers.set_count_only(true);
    etcdserverpb::RangeResponse found;
    ASSERT_TRUE(client.range(markers, &found).ok());
    EXPECT_EQ(found.count(), 0);

    Result status = run({WUXOCTL_BIN, "status", "--json"}, s.env(0));
    ASSERT_EQ(status.status, 4) << status.err;  // its pull of 2023 is overdue: exit bit 4
    auto j = nlohmann::json::parse(status.out);
    ASSERT_EQ(j["drives"].size(), 1u);
    EXPECT_EQ(j["drives"][0]["primary"]["last_pull"].get<long long>(), 1700000000);

    Result nobody = run({WUXOCTL_BIN, "master"}, s.env(0));
    EXPECT_EQ(nobody.status, 1);  // no daemon campaigns: no master
    Result queued = run({WUXOCTL_BIN, "event", "drive_fw", std::string("wwn=") + A}, s.env(0));
    ASSERT_EQ(queued.status, 0) << queued.err;
    EXPECT_NE(s.sim({"events"}).find("type=568"), std::string::npos);
    EXPECT_EQ(s.sim({"consume", "ack=0"}), "type=568 total_len=56 wwn=" + std::string(A) + " (left queued)\n");
    EXPECT_EQ(s.sim({"consume"}), "type=568 total_len=56 wwn=" + std::string(A) + " (acknowledged)\n");
    EXPECT_EQ(s.sim({"consume"}), "no event\n");
    EXPECT_EQ(s.sim({"events"}), "");
}

// wuxoctl status reads the collection records whole; what it shows of each drive's record is what
// reading that drive's key alone gives.
TEST(EtcdTools, StatusShowsEachRecordAsItsOwnKeyReadsIt)
{
    wuxo_test::EtcdCluster etcd(1);
    ASSERT_TRUE(etcd.up());
    wuxo_test::EnvGuard env;
    env.set("VLK_ETCD", etcd.endpoints().c_str());
    SimSystem s;
    s.sim({"create", "nodes=2", "cages=2", "drives=24", "seed=7"});
    auto drives = [&] {
        Result r = run({WUXOCTL_BIN, "status", "--json", "-C", "1"}, s.env(0));
        EXPECT_TRUE(r.status >= 0 && r.status < 64) << r.err;
        return nlohmann::json::parse(r.out)["drives"];
    };
    int n = 0;
    for (const auto &d : drives()) {
        // Records on every other drive, in both pairs and on other nodes too.
        if (n++ % 2)
            s.sim({"repo", "set", d["wwn"], "node0=" + std::to_string(n % 3), "node1=1",
                   "time0=" + std::to_string(1700000000 + n), "time1=" + std::to_string(n % 4 ? 0 : 1690000000 + n)});
    }
    auto as_record_line = [](const nlohmann::json &d) {
        if (d["record"].is_null())
            return d["wwn"].get<std::string>() + " has no record\n";
        std::string line = d["wwn"].get<std::string>();
        for (int i = 0; i < 2; i++) {
            time_t t = d["record"][i]["time"].get<long long>();
            std::string when = std::to_string(t);
            if (t) {
                char date[64];
                struct tm tm;
                strftime(date, sizeof(date), " (%Y-%m-%d_%T_UTC)", gmtime_r(&t, &tm));
                when += date;
            }
            line += " node" + std::to_string(i) + "=" + std::to_string(d["record"][i]["node"].get<int>()) + " time" +
                    std::to_string(i) + "=" + when;
        }
        return line + "\n";
    };
    int with_record = 0;
    for (const auto &d : drives()) {
        EXPECT_EQ(as_record_line(d), s.sim({"repo", "get", d["wwn"]}));
        with_record += d["record"].is_null() ? 0 : 1;
    }
    EXPECT_EQ(with_record, n / 2);
}

}  // namespace
