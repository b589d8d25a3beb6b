// Two nodes' daemons on etcd under the faults a production cluster brings: a master that stalls
// past its lease in the middle of an event, members that stall, a member cut off from its peers,
// and etcd out of space.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "daemon_env.h"
#include "env_guard.h"
#include "etcd/etcd_client.h"
#include "etcd_cluster.h"
#include "etcd_space.h"
#include "sim/file_util.h"

using namespace wuxo_e2e;
using Clock = std::chrono::steady_clock;

namespace {

const char *CYCLE = "0.0001";  // days: a pull per node every few seconds
const char *LOG_SELECT = "cdb=4C";

std::function<bool(const std::string &)> has(const std::string &text, int times = 1)
{
    return [text, times](const std::string &o) { return count(o, text) >= times; };
}

std::string received(const std::string &wwn, const std::string &cause)
{
    return "ACL event received. pd " + wwn + ". " + cause + ".";
}

// Every drive's trace watched from the test: each command with the time the test first saw it
// (looked at every 10 ms), so that commands to different drives fall in one order. (A trace line
// names the node whose path carried the command, not the process that sent it.)
class TimedTraces {
public:
    struct Command {
        Clock::time_point seen;
        std::string wwn, line;
    };
    TimedTraces(const SimSystem &s, std::vector<std::string> wwns) : s_(s), wwns_(std::move(wwns))
    {
        watcher_ = std::thread([this] {
            std::vector<size_t> known(wwns_.size(), 0);
            while (!stopping_) {
                for (size_t i = 0; i < wwns_.size(); i++) {
                    std::string t = s_.trace(wwns_[i]);
                    auto now = Clock::now();
                    for (size_t nl; (nl = t.find('\n', known[i])) != std::string::npos; known[i] = nl + 1) {
                        std::lock_guard<std::mutex> g(m_);
                        commands_.push_back(Command{now, wwns_[i], t.substr(known[i], nl - known[i])});
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~TimedTraces()
    {
        stopping_ = true;
        watcher_.join();
    }
    // The commands whose line holds `what`, first seen at or after `from`.
    std::vector<Command> since(Clock::time_point from, const std::string &what)
    {
        std::lock_guard<std::mutex> g(m_);
        std::vector<Command> out;
        for (const Command &c : commands_)
            if (c.seen >= from && c.line.find(what) != std::string::npos)
                out.push_back(c);
        return out;
    }

private:
    const SimSystem &s_;
    std::vector<std::string> wwns_;
    std::atomic<bool> stopping_{false};
    std::mutex m_;
    std::vector<Command> commands_;
    std::thread watcher_;
};

bool wait_until(const std::function<bool()> &pred, std::chrono::seconds timeout = std::chrono::seconds(60))
{
    auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// A two-node system with `drives` eligible drives, node 0 primary of the even ones.
std::vector<std::string> make_system(SimSystem &s, int drives)
{
    s.sim({"create", "nodes=2", "cages=1", "drives=0"});
    s.sim({"system", "serial=E2E00017"});
    std::vector<std::string> wwns;
    for (int i = 0; i < drives; i++) {
        char wwn[17];
        snprintf(wwn, sizeof(wwn), "502000A0000017%02X", (unsigned)(i & 0xFF));
        wwns.push_back(wwn);
        bool even = i % 2 == 0;
        s.sim({"drive", "add", std::string("wwn=") + wwn, "id=" + std::to_string(i), "slot=" + std::to_string(i),
               "vendor=VSIMDRV", "product=VX1000SAS12G0A01", "fw=KB03", "serial=SER" + std::to_string(i),
               even ? "primary=0" : "primary=1", even ? "secondary=1" : "secondary=0", "history=64k"});
    }
    return wwns;
}

double seconds_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// The master is stopped (SIGSTOP) in the middle of an event whose stamps are slow, for longer than
// its lease: node 1 takes over and stamps every drive. When the old master runs again, its lease's
// deadline has passed: it sends no drive command more, and ends as a master that lost its lease does.
TEST(EtcdStaleMaster, AMasterStoppedPastItsLeaseMidEventSendsNoCommandAfterTheNextTookOver)
{
    wuxo_test::EtcdCluster etcd(3);
    ASSERT_TRUE(etcd.up());
    wuxo_test::EnvGuard env;
    env.set("VLK_ETCD", etcd.endpoints().c_str());
    SimSystem s;
    std::vector<std::string> wwns = make_system(s, 4);
    // Node 0's drives answer a LOG SELECT 1.5 s after running it.
    s.sim({"fault", "add", "op=docdb:logselect", "node=0", "delay=1500"});
    auto n0 = s.start(0, {});
    ASSERT_TRUE(n0->wait_for(has("ACL handler is starting"))) << n0->out();
    auto n1 = s.start(1, {});
    ASSERT_TRUE(n1->wait_for(has("ACL handler is waiting to become system master node..."))) << n1->out();
    TimedTraces traces(s, wwns);

    auto start = Clock::now();
    s.sim({"event", "upgrade"});
    ASSERT_TRUE(wait_until([&] { return !traces.since(start, LOG_SELECT).empty(); })) << n0->out();
    n0->pause();  // in the middle of the first stamp's slow answer
    auto paused = Clock::now();
    ASSERT_TRUE(n1->wait_for(has("ACL handler is starting"))) << n1->out();
    const std::string stamped = "to ACL page";  // "Number of bytes written %d to ACL page"
    ASSERT_TRUE(n1->wait_for(has(stamped, (int)wwns.size()))) << n1->out();
    // While node 0 is stopped every stamp is node 1's: the first is the takeover.
    ASSERT_TRUE(wait_until([&] { return traces.since(paused, LOG_SELECT).size() == wwns.size(); }));
    Clock::time_point took_over = traces.since(paused, LOG_SELECT).front().seen;

    n0->resume();
    ASSERT_TRUE(wait_until([&] { return !n0->running(); }, std::chrono::seconds(90))) << n0->out() << n0->err();
    std::vector<TimedTraces::Command> after = traces.since(took_over, LOG_SELECT);
    size_t by_node1 = (size_t)count(n1->out(), stamped), stale = after.size() - std::min(after.size(), by_node1);
    EXPECT_EQ(by_node1, wwns.size());
    EXPECT_EQ(stale, 0u) << after.size() << " stamps after the takeover, node 1's " << by_node1 << "; the last "
                         << seconds_between(took_over, after.back().seen) << " s after it";
    printf("stamps by the stale master after node 1 took over: %zu\n", stale);
    EXPECT_NE(n0->err().find("not sent: this node's mastership may have run out"), std::string::npos) << n0->err();
    EXPECT_NE(n0->err().find("Assertion failed: status == EM_SUCCESS"), std::string::npos) << n0->err();
    EXPECT_TRUE(n1->running());
    EXPECT_EQ(count(n1->out(), "ACL event received. system_upgrade."), (int)wwns.size());
}

// Each member stalls (SIGSTOP) for 3 s in turn, the daemons' member in use first (a follower), then
// the leader, then the last: the master's lease is renewed through the other members throughout,
// so it stays master and handles the next event; the other node never takes over.
TEST(EtcdMemberStall, TheMasterSurvivesAStallOfEachMemberInTurn)
{
    wuxo_test::EtcdCluster etcd(3);
    ASSERT_TRUE(etcd.up());
    int leader = etcd.leader();
    ASSERT_GE(leader, 0);
    int in_use = (leader + 1) % 3, last = (leader + 2) % 3;
    wuxo_test::EnvGuard env;
    std::string members = etcd.endpoint(in_use) + "," + etcd.endpoint(leader) + "," + etcd.endpoint(last);
    env.set("VLK_ETCD", members.c_str());
    SimSystem s;
    std::vector<std::string> wwns = make_system(s, 2);
    auto n0 = s.start(0, {"-C", CYCLE});
    ASSERT_TRUE(n0->wait_for(has("ACL handler is starting"))) << n0->out();
    auto n1 = s.start(1, {"-C", CYCLE});
    ASSERT_TRUE(n1->wait_for(has("ACL handler is waiting to become system master node..."))) << n1->out();

    // Each stall starts at a point of its own between two renewals, drawn at random: whatever
    // the point, the lease must be renewed through the other members in time.
    std::mt19937 random(std::random_device{}());
    for (int stalled : {in_use, leader, last}) {
        int offset_ms = std::uniform_int_distribution<int>(0, 2000)(random);
        std::this_thread::sleep_for(std::chrono::milliseconds(offset_ms));
        etcd.pause(stalled);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        etcd.resume(stalled);
        ASSERT_TRUE(etcd.wait_healthy(stalled, 20));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_TRUE(n0->running()) << "after a stall of member " << stalled << " begun " << offset_ms
                                   << " ms into it: " << n0->err();
    }
    s.sim({"event", "drive_fw", "wwn=" + wwns[1]});
    EXPECT_TRUE(n0->wait_for(has(received(wwns[1], "drive_fw")))) << n0->out() << n0->err();
    EXPECT_TRUE(n0->running()) << n0->err();
    EXPECT_EQ(count(n1->out(), "ACL handler is starting"), 0) << n1->out();
}

// A member is cut off from its peers (its peer links drop everything) while the daemons, which
// list it first, still reach it. They move to the other members: both keep collecting, every
// event queued meanwhile is handled once, and the master role stays (or moves once).
TEST(EtcdPartition, DaemonsWhoseFirstMemberIsCutOffFromItsPeersGoOn)
{
    wuxo_test::EtcdOptions options;
    options.peer_proxies = true;
    wuxo_test::EtcdCluster etcd(3, options);
    ASSERT_TRUE(etcd.up());
    wuxo_test::EnvGuard env;
    env.set("VLK_ETCD", etcd.endpoints().c_str());  // member 0 first
    SimSystem s;
    std::vector<std::string> wwns = make_system(s, 2);
    std::unique_ptr<Daemon> n[2];
    n[0] = s.start(0, {"-C", CYCLE});
    ASSERT_TRUE(n[0]->wait_for(has("ACL handler is starting"))) << n[0]->out();
    n[1] = s.start(1, {"-C", CYCLE});
    ASSERT_TRUE(n[1]->wait_for(has("Updating PR table"))) << n[1]->out();
    std::string before[2] = {n[0]->out(), n[1]->out()};

    etcd.cut(0);
    auto cut_at = Clock::now();
    const char *causes[] = {"drive_fw", "cage_fw"};
    for (int i = 0; i < 2; i++)
        s.sim({"event", causes[i], "wwn=" + wwns[(size_t)i]});
    auto handled = [&](int i) {
        return count(n[0]->out(), received(wwns[(size_t)i], causes[i])) +
               count(n[1]->out(), received(wwns[(size_t)i], causes[i]));
    };
    EXPECT_TRUE(wait_until([&] { return handled(0) >= 1 && handled(1) >= 1; }, std::chrono::seconds(40)))
        << n[0]->out() << n[0]->err() << n[1]->out();
    // Both record pulls during the cut.
    for (int node = 0; node < 2; node++) {
        int had = count(n[node]->out(), "Updating PR table");
        EXPECT_TRUE(n[node]->wait_for(has("Updating PR table", had + 1), std::chrono::seconds(40)))
            << "node " << node << ": " << n[node]->out() << n[node]->err();
    }
    std::this_thread::sleep_for(std::chrono::seconds(25) - (Clock::now() - cut_at));
    std::string during[2] = {n[0]->out().substr(before[0].size()), n[1]->out().substr(before[1].size())};
    etcd.mend(0);

    int failed = 0, takeovers = 0;
    for (int node = 0; node < 2; node++) {
        failed += count(during[node], "Failed to") + count(n[node]->err(), "Assertion failed");
        takeovers += count(during[node], "ACL handler is starting");
    }
    printf("during a %.0f s cut of the first member: %d failed repository operations, %d takeovers\n",
           seconds_between(cut_at, Clock::now()), failed, takeovers);
    EXPECT_EQ(failed, 0) << during[0] << during[1];
    EXPECT_LE(takeovers, 1);
    EXPECT_EQ(handled(0), 1);
    EXPECT_EQ(handled(1), 1);
    EXPECT_EQ(s.sim({"events"}), "");
}

// The daemons' etcd runs out of space (its quota alarm is raised): a commit fails at once with
// etcd's reason on standard error, each costing one request rather than a retry storm; once the
// space is freed and the alarm disarmed, as an operator would, the records are written again.
TEST(EtcdQuota, CommitsFailWithEtcdsReasonWhileOutOfSpaceAndCollectionResumesAfter)
{
    wuxo_test::EtcdOptions options;
    options.flags = {"--quota-backend-bytes=8388608"};
    wuxo_test::EtcdCluster etcd(1, options);
    ASSERT_TRUE(etcd.up());
    wuxo_test::EnvGuard env;
    env.set("VLK_ETCD", etcd.endpoints().c_str());
    SimSystem s;
    std::vector<std::string> wwns = make_system(s, 2);
    auto n0 = s.start(0, {"-C", CYCLE});
    ASSERT_TRUE(n0->wait_for(has("Updating PR table"))) << n0->out();

    vlk::EtcdClient client({etcd.endpoint(0)});
    ASSERT_TRUE(wuxo_test::fill_until_out_of_space(client, "/filler/"));
    long long txns_before = wuxo_test::txn_requests(etcd);
    int failed_before = count(n0->out(), "Failed to commit PR transaction");
    ASSERT_TRUE(n0->wait_for(has("Failed to commit PR transaction", failed_before + 2))) << n0->out();
    long long spent = wuxo_test::txn_requests(etcd) - txns_before;
    int failed = count(n0->out(), "Failed to commit PR transaction") - failed_before;
    printf("out of space: %d failed commits took %lld Txn requests\n", failed, spent);
    EXPECT_LE(spent, 2 * failed + 2);
    EXPECT_NE(n0->err().find("vlk: etcd refused a commit: 8: etcdserver: mvcc: database space exceeded"),
              std::string::npos)
        << n0->err();
    EXPECT_NE(n0->out().find("code 20"), std::string::npos);  // PR_AT_MAX_VALUES

    // The operator's way out: the filler deleted, the history compacted and defragmented, the alarm disarmed.
    ASSERT_TRUE(wuxo_test::free_space(client, etcd, "/filler/"));
    std::string after = n0->out();
    int pulls = count(after, "Updating PR table");
    ASSERT_TRUE(n0->wait_for(has("Updating PR table", pulls + 2))) << n0->out();
    std::string since = n0->out().substr(after.size());
    EXPECT_EQ(count(since, "Failed to commit PR transaction"), 0) << since;
    EXPECT_TRUE(n0->running());
}

}  // namespace
