// Two nodes collecting drive logs for two short cycles, as an operator would see it: with the
// records in the embedded SQLite file, and in a three-member etcd that the nodes share.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "capture.h"
#include "daemon_env.h"
#include "env_guard.h"
#include "etcd_cluster.h"
#include "sim/file_util.h"

using namespace wuxo_e2e;

namespace {

const char *D0 = "502000A000000D00", *D1 = "502000A000000D01", *D2 = "502000A000000D02", *D3 = "502000A000000D03",
           *D4 = "502000A000000D04", *D5 = "502000A000000D05";

// A 12-second cycle, in days.
const char *CYCLE_12S = "0.000138888889";

std::string utc_name_time(time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof(buf), "%Y-%m-%d_%T_GMT", &tm);
    return buf;
}

struct Record {
    int node[2] = {-9, -9};
    long long time[2] = {-9, -9};
};

Record record(const SimSystem &s, const std::string &key)
{
    std::string out = s.sim({"repo", "get", key});
    Record r;
    std::smatch m;
    std::regex re(key + R"( node0=(-?\d+) time0=(\d+)[^n]*node1=(-?\d+) time1=(\d+))");
    EXPECT_TRUE(std::regex_search(out, m, re)) << out;
    if (!m.empty()) {
        r.node[0] = std::stoi(m[1]);
        r.time[0] = std::stoll(m[2]);
        r.node[1] = std::stoi(m[3]);
        r.time[1] = std::stoll(m[4]);
    }
    return r;
}

// The dump of one drive in a node's dump directory (exactly one expected).
std::string dump_of(const SimSystem &s, int node, const std::string &serial)
{
    std::string found;
    int n = 0;
    for (const auto &name : s.dumps(node))
        if (name.find("_UDU_" + serial + "_") != std::string::npos) {
            found = name;
            n++;
        }
    EXPECT_EQ(n, 1) << "dumps of " << serial << " on node " << node;
    return found;
}

class CollectionTest : public ::testing::TestWithParam<const char *> {
protected:
    SimSystem s;
    std::unique_ptr<wuxo_test::EtcdCluster> etcd;
    wuxo_test::EnvGuard env;  // VLK_ETCD for the daemons and the tools
    void SetUp() override
    {
        if (std::string(GetParam()) == "etcd") {
            etcd = std::make_unique<wuxo_test::EtcdCluster>(3);
            ASSERT_TRUE(etcd->up());
            env.set("VLK_ETCD", etcd->endpoints().c_str());
        }
        s.sim({"create", "nodes=2", "cages=1", "drives=0", "seed=5"});
        s.sim({"system", "serial=E2E00001"});
        auto add = [&](const char *wwn, int id, std::vector<std::string> extra) {
            std::vector<std::string> args = {"drive", "add", std::string("wwn=") + wwn, "id=" + std::to_string(id),
                                             "vendor=VSIMDRV", "product=VX1000SAS12G0A01", "fw=KB03",
                                             "serial=SER" + std::to_string(id), "history=600k"};
            args.insert(args.end(), extra.begin(), extra.end());
            s.sim(args);
        };
        add(D0, 0, {"primary=0", "secondary=1"});
        add(D1, 1, {"primary=1", "secondary=0", "history=300k"});
        add(D2, 2, {"primary=0", "secondary=1", "product=ZQ2000SATA6G0A01"});
        add(D3, 3, {"primary=1", "secondary=0", "failed=4", "history=64k"});
        add(D4, 4, {"primary=0", "secondary=1", "path=0"});
        add(D5, 5, {"primary=1", "secondary=0", "vendor=SEAGATE", "history=1m"});
    }
};

INSTANTIATE_TEST_SUITE_P(Sqlite, CollectionTest, ::testing::Values("sqlite"));
INSTANTIATE_TEST_SUITE_P(Etcd, CollectionTest, ::testing::Values("etcd"));

TEST_P(CollectionTest, TwoNodesTwoCycles)
{
    auto n0 = s.start(0, {"-C", CYCLE_12S});
    auto n1 = s.start(1, {"-C", CYCLE_12S});
    auto one_cycle = [](const std::string &o) { return count(o, "system cycle progress update") >= 1; };
    ASSERT_TRUE(n0->wait_for(one_cycle, std::chrono::seconds(60))) << n0->out();
    ASSERT_TRUE(n1->wait_for(one_cycle, std::chrono::seconds(60))) << n1->out();
    // Once the second cycle is under way (its first slot is past the touch-file check), the touch
    // file makes both nodes skip the third, which leaves the system still for the checks below.
    auto second_cycle_started = [](const std::string &o) {
        size_t first_end = o.find("system cycle progress update");
        return first_end != std::string::npos && o.find("Number of PD owned", first_end) != std::string::npos;
    };
    ASSERT_TRUE(n0->wait_for(second_cycle_started, std::chrono::seconds(60))) << n0->out();
    ASSERT_TRUE(n1->wait_for(second_cycle_started, std::chrono::seconds(60))) << n1->out();
    for (int node : {0, 1})
        std::ofstream(s.root(node) + "/var/opt/vlk/touchfiles/nowuxo") << "";
    auto skipped = [](const std::string &o) { return count(o, "nowuxo configured") >= 1; };
    ASSERT_TRUE(n0->wait_for(skipped, std::chrono::seconds(60))) << n0->out();
    ASSERT_TRUE(n1->wait_for(skipped, std::chrono::seconds(60))) << n1->out();
    n0->kill_now();
    n1->kill_now();
    std::string log0 = n0->out(), log1 = n1->out();
    auto msgs0 = wuxo_test::log_messages(log0);
    auto msgs1 = wuxo_test::log_messages(log1);

    // Start-up through step 13, in order, on the main thread.
    std::vector<std::string> startup = {"WUXO Start: system cycle 0.0033 hours, log level 4", "Open system device...",
                                        "Attach to system manager...", "Waiting for system manager ready..."};
    ASSERT_GE(msgs0.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(msgs0.begin(), msgs0.begin() + 4), startup);
    EXPECT_NE(std::find(msgs0.begin(), msgs0.end(), "Cycle 12.000000 seconds"), msgs0.end());

    // Each eligible drive is pulled by its primary node once per cycle; nothing else is pulled.
    EXPECT_EQ(count(log0, std::string("Pulling log for PD ") + D0), 2);
    EXPECT_EQ(count(log0, "Pulling log for PD"), 4);  // D0, and D4 without a path
    EXPECT_EQ(count(log0, std::string("Error dumping log. Drive: ") + D4 +
                              ". Message: Error initializing CDB: port missing."),
              2);
    for (const char *w : {D1, D3, D5})
        EXPECT_EQ(count(log1, std::string("Pulling log for PD ") + w), 2) << w;
    EXPECT_EQ(count(log1, "Pulling log for PD"), 6);
    EXPECT_EQ(count(log0 + log1, std::string("Adding PD ") + D2), 0);
    EXPECT_EQ(count(log0, "Dumped 1 logs."), 2);
    EXPECT_EQ(count(log1, "Dumped 3 logs."), 2);
    EXPECT_EQ(count(log0, "Not primary node. Skipping"), 6);  // D1, D3, D5 on node 0, each cycle
    // The skipped cycle writes no progress line.
    EXPECT_EQ(count(log0, "system cycle progress update"), 2);
    EXPECT_GT(log0.find("nowuxo configured"), log0.rfind("system cycle progress update"));

    // A slot of D0 on node 0, line for line: the first pull, then the second through the record.
    std::vector<std::vector<std::string>> slots;
    for (const auto &m : msgs0) {
        if (m.rfind("ACL handler ", 0) == 0)
            continue;  // the event thread's own lines
        if (m == std::string("Processing PD ") + D0)
            slots.emplace_back();
        else if (!slots.empty() && !slots.back().empty() && slots.back().back().rfind("Sleeping for ", 0) == 0)
            continue;
        if (!slots.empty())
            slots.back().push_back(m);
    }
    ASSERT_EQ(slots.size(), 2u);
    if (std::string(GetParam()) == "etcd") {
        // Both nodes read D0's missing record in their first slot and store it: on etcd, whose
        // transactions are optimistic, the one that commits second may meet the other's record
        // and report the conflict once; the record both stored is the same, and the slot goes on.
        auto &first_slot = slots[0];
        auto conflict = std::find(first_slot.begin(), first_slot.end(),
                                  std::string("Failed to commit PR transaction.Key ") + D0 + " code 21");
        if (conflict != first_slot.end() && conflict != first_slot.begin() &&
            *(conflict - 1) == std::string("Key ") + D0 + " doesn't exist.")
            first_slot.erase(conflict);
    }
    auto expect_slot = [&](const std::vector<std::string> &got, const std::vector<std::string> &patterns) {
        ASSERT_EQ(got.size(), patterns.size()) << ::testing::PrintToString(got);

        for (size_t i = 0; i < got.size(); i++)
            EXPECT_TRUE(std::regex_match(got[i], std::regex(patterns[i]))) << got[i] << " !~ " << patterns[i];
    };
    const std::string T = R"(\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d_UTC)";
    std::vector<std::string> pull = {
        "Pulling log for PD 502000A000000D00", "WUXO started on pd 502000A000000D00 at " + T, "Initializing CDB",
        "Creating new nexus and snapshot", "Number of bytes read 262144\\.", "Number of bytes read 262144\\.",
        "Number of bytes read 90112\\.", "Completing read\\. Total number of bytes read 614400\\.",
        "Clearing error history", "WUXO finished on PD 502000A000000D00 at " + T, "Updating PR table",
        "Sleeping for \\d+\\.\\d{6} seconds"};
    std::vector<std::string> first = {"Processing PD 502000A000000D00",
                                      "Key 502000A000000D00 (doesn't exist\\.|found)", "Last logged at unknown time"};
    first.insert(first.end(), pull.begin(), pull.end());
    expect_slot(slots[0], first);
    // The previous dump goes only once the new one is whole and recorded.
    std::vector<std::string> second = {"Processing PD 502000A000000D00", "Key 502000A000000D00 found",
                                       "Last logged at " + T};
    second.insert(second.end(), pull.begin(), pull.end());
    second.insert(second.end() - 1, "Removing old file using PR");
    expect_slot(slots[1], second);

    // One dump per pulled drive is left (the previous one removed), holding exactly the history.
    struct Pulled {
        int node;
        const char *wwn;
        const char *serial;
        const char *vendor;
        size_t size;
    } pulled[] = {{0, D0, "SER0", "VSIMDRV", 600 * 1024},
                  {1, D1, "SER1", "VSIMDRV", 300 * 1024},
                  {1, D3, "SER3", "VSIMDRV", 64 * 1024},
                  {1, D5, "SER5", "SEAGATE", 262144}};
    EXPECT_EQ(s.dumps(0).size(), 1u);
    EXPECT_EQ(s.dumps(1).size(), 3u);
    for (const Pulled &p : pulled) {
        SCOPED_TRACE(p.wwn);
        std::string name = dump_of(s, p.node, p.serial);
        std::string bytes = vlk::sim::read_file(s.dump_dir(p.node) + name);
        EXPECT_EQ(bytes, s.history(p.wwn).substr(0, p.size));
        Record r = record(s, p.wwn);
        int primary = p.node, secondary = 1 - p.node;
        EXPECT_EQ(r.node[0], primary);
        EXPECT_EQ(r.node[1], secondary);
        EXPECT_EQ(r.time[1], 0);
        std::string expect = std::string("E2E00001_") + p.vendor + "_UDU_" + p.serial + "_VX1000SAS12G0A01_" +
                             utc_name_time((time_t)r.time[0]);
        EXPECT_EQ(name, expect);
    }

    // What the drive received: two pulls of snapshot, three reads at rising offsets and the clear.
    std::string one_pull =
        "node=0 cdb=3C3C0300000000000000 buflen=262144 xfer=0 result=GOOD\n"
        "node=0 cdb=3C1C8000000004000000 buflen=262144 xfer=262144 result=GOOD\n"
        "node=0 cdb=3C1C8004000004000000 buflen=262144 xfer=262144 result=GOOD\n"
        "node=0 cdb=3C1C8008000004000000 buflen=262144 xfer=90112 result=GOOD\n"
        "node=0 cdb=3C1CFF08000004000000 buflen=262144 xfer=0 result=GOOD\n";
    EXPECT_EQ(s.trace(D0), one_pull + one_pull);
    EXPECT_EQ(s.trace(D4), "");
    EXPECT_EQ(s.trace(D2), "");
    EXPECT_EQ(count(s.trace(D5), "cdb=3C1C80"), 2);  // one read per pull
}

}  // namespace
