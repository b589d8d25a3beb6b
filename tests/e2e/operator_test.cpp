// What an operator sees: wuxoctl status in the middle of a cycle, and the daemon's metrics file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "capture.h"
#include "daemon_env.h"
#include "sim/file_util.h"

using namespace wuxo_e2e;
using nlohmann::json;

namespace {

const char *A = "502000A000000A00", *B = "502000A000000B00", *C = "502000A000000C00", *D = "502000A000000D00",
           *E = "502000A000000E00";

std::string wuxoctl_bin() { return WUXOCTL_BIN; }

std::function<bool(const std::string &)> has(const std::string &text, int times = 1)
{
    return [text, times](const std::string &o) { return count(o, text) >= times; };
}

// The record's pull time of one node, from the control tool's "repo get" line.
time_t record_time(const SimSystem &s, const char *wwn, int pair)
{
    std::string line = s.sim({"repo", "get", wwn});
    std::smatch m;
    std::regex re("time" + std::to_string(pair) + "=(\\d+)");
    return std::regex_search(line, m, re) ? std::stoll(m[1]) : -1;
}

class StatusTest : public ::testing::Test {
protected:
    SimSystem s;
    std::unique_ptr<Daemon> n0, n1;
    const std::string cycle = "0.01";  // 864 seconds: the first slot of each node, then a long wait
    time_t node1_preset = 0;

    void SetUp() override
    {
        s.sim({"create", "nodes=2", "cages=1", "drives=0"});
        auto add = [&](const char *wwn, int slot, const char *product, int primary, const char *more) {
            std::vector<std::string> a = {"drive", "add", std::string("wwn=") + wwn, "id=" + std::to_string(slot),
                                          "cage=0", "slot=" + std::to_string(slot), "vendor=VSIMDRV",
                                          std::string("product=") + product, "fw=KB03",
                                          std::string("serial=SER") + wwn[15 - 2], "primary=" + std::to_string(primary),
                                          "secondary=" + std::to_string(1 - primary), "history=100k"};
            if (*more)
                a.push_back(more);
            s.sim(a);
        };
        add(A, 0, "VX1000SAS12G0A01", 0, "failed=4");  // node 1 pulls it at its slot too
        add(B, 1, "VX2000SAS12G0A01", 1, "");          // node 1's second drive: never pulled yet
        add(C, 2, "VX1000SAS12G0A01", 0, "");          // pulled long ago: overdue
        add(D, 3, "ZQ2000SATA6G0A01", 0, "");          // not in the model list
        add(E, 4, "VX2000SAS12G0A01", 0, "");          // node 0's later drive: never pulled yet
        time_t now = time(nullptr);
        node1_preset = now - 60;
        s.sim({"repo", "set", A, "node0=0", "node1=1", "time0=0", "time1=" + std::to_string(node1_preset)});
        s.sim({"repo", "set", C, "node0=0", "node1=1", "time0=" + std::to_string(now - 5000), "time1=0"});
        // One node at a time on drive A: two nodes' error-history commands to one drive at once
        // take each other's snapshot away, and one of the pulls fails.
        n0 = s.start(0, {"-C", cycle});
        ASSERT_TRUE(n0->wait_for(has("Updating PR table"))) << n0->out();
        n1 = s.start(1, {"-C", cycle});
        ASSERT_TRUE(n1->wait_for(has("Updating PR table"))) << n1->out();
        ASSERT_TRUE(n0->wait_for(has("Sleeping for")));
        ASSERT_TRUE(n1->wait_for(has("Sleeping for")));
    }
    Result status(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {wuxoctl_bin(), "status", "-C", cycle};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, s.env(0));
    }
};

TEST_F(StatusTest, SummaryRowsAndJsonMatchTheRecordsAndDumps)
{
    Result r = status({"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["summary"]["drives"], 5);
    EXPECT_EQ(j["summary"]["eligible"], 4);
    EXPECT_EQ(j["summary"]["pulled_within_cycle"], 1);  // A, by both owners
    EXPECT_EQ(j["summary"]["overdue"], 1);              // C
    EXPECT_EQ(j["summary"]["never_pulled"], 2);         // B and E
    EXPECT_DOUBLE_EQ(j["summary"]["coverage_percent"].get<double>(), 25.0);

    std::map<std::string, json> by_wwn;
    std::vector<std::string> order;
    for (auto &d : j["drives"]) {
        by_wwn[d["wwn"]] = d;
        order.push_back(d["wwn"]);
    }
    EXPECT_EQ(order, (std::vector<std::string>{C, B, E, A, D}));  // overdue first, ineligible last

    json a = by_wwn[A];
    EXPECT_EQ(a["state"], "pulled");
    EXPECT_EQ(a["primary"]["node"], 0);
    EXPECT_EQ(a["primary"]["last_pull"].get<time_t>(), record_time(s, A, 0));
    EXPECT_EQ(a["secondary"]["node"], 1);
    EXPECT_EQ(a["secondary"]["last_pull"].get<time_t>(), record_time(s, A, 1));
    EXPECT_GT(a["secondary"]["last_pull"].get<time_t>(), node1_preset);  // node 1's own pull replaced it
    // This node's dump: the file the record names, with its size.
    auto dumps = s.dumps(0);
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(a["dump"]["file"], s.dump_dir(0) + dumps[0]);
    EXPECT_EQ(a["dump"]["size"], 100 * 1024);
    char tbuf[64];
    time_t t0 = record_time(s, A, 0);
    strftime(tbuf, sizeof(tbuf), "%Y-%m-%d_%H:%M:%S_GMT", gmtime(&t0));
    EXPECT_NE(dumps[0].find(tbuf), std::string::npos);
    // What a later pull left unfinished or kept as partial is no whole dump: the dump stays the one shown.
    std::string later = s.dump_dir(0) + dumps[0].substr(0, dumps[0].size() - strlen(tbuf)) + "2099-01-01_00:00:00_GMT";
    for (const char *suffix : {".partial", ".part"}) {
        std::ofstream(later + suffix) << "cut";
        EXPECT_EQ(json::parse(status({"--json"}).out)["drives"][3]["dump"]["file"], s.dump_dir(0) + dumps[0]) << suffix;
        unlink((later + suffix).c_str());
    }

    EXPECT_EQ(by_wwn[C]["state"], "overdue");
    EXPECT_TRUE(by_wwn[C]["overdue"].get<bool>());
    EXPECT_EQ(by_wwn[B]["state"], "never");
    EXPECT_TRUE(by_wwn[B]["record"].is_null() || by_wwn[B]["primary"]["last_pull"].is_null());
    EXPECT_EQ(by_wwn[D]["state"], "ineligible");
    EXPECT_EQ(by_wwn[D]["eligibility"], "product not in the model list");
    EXPECT_TRUE(by_wwn[D]["dump"].is_null());

    // The same in the table, and --overdue keeps only what needs attention.
    Result t = status({});
    ASSERT_EQ(t.status, 0) << t.err;
    auto lines = wuxo_test::split_lines(t.out);
    ASSERT_EQ(lines.size(), 7u) << t.out;
    EXPECT_EQ(lines[0], "drives 5, eligible 4, pulled within the cycle 1 (25.0%), overdue 1, never pulled 2; cycle 0.0100 days");
    EXPECT_EQ(lines[2].rfind(std::string("overdue    ") + C, 0), 0u) << lines[2];
    EXPECT_NE(lines[5].find(dumps[0] + " (102400 bytes)"), std::string::npos) << lines[5];
    EXPECT_NE(lines[6].find("product not in the model list"), std::string::npos) << lines[6];
    Result o = status({"--overdue"});
    auto olines = wuxo_test::split_lines(o.out);
    ASSERT_EQ(olines.size(), 5u) << o.out;
    EXPECT_EQ(olines[0], lines[0]);  // the summary is of the whole system
}

TEST(WuxoctlCli, BadInputIsRefusedWithAReason)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{}, 2, "usage: wuxoctl COMMAND"},
        {{"frobnicate"}, 2, "wuxoctl: unknown command: frobnicate"},
        {{"status", "--bogus"}, 2, "wuxoctl status: unknown argument: --bogus"},
        {{"status", "-C"}, 2, "wuxoctl status: -C needs a number of days"},
        {{"status", "-C", "0.000001"}, 2, "must be a positive number of days, not 0.000001"},
        {{"event"}, 2, "wuxoctl event: which event?"},
        {{"event", "bogus"}, 2, "wuxoctl event: event type \"bogus\" is not a number"},
        {{"event", "drive_fw", "wwn=xyz"}, 2, "wuxoctl event: wwn: \"xyz\" is not 1 to 16 hexadecimal digits"},
        {{"event", "state", "wwn=1", "colour=red"}, 2, "unknown field \"colour\""},
        {{"master", "now"}, 2, "wuxoctl master: no arguments"},
        {{"status"}, 1, "wuxoctl status: "},  // no system to ask
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {wuxoctl_bin()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result r = run(argv, {{"VLK_SIM_DIR", ""}});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    Result h = run({wuxoctl_bin(), "status", "--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("usage: wuxoctl status"), std::string::npos);
}

// An operator on node 1 queues an event by hand: the master, node 0, handles it.
TEST(WuxoctlEvent, QueuedOnAnyNodeTheMasterStampsTheDrive)
{
    SimSystem s;
    s.sim({"create", "nodes=2", "cages=1", "drives=0"});
    s.sim({"drive", "add", std::string("wwn=") + A, "id=0", "vendor=VSIMDRV", "product=VX1000SAS12G0A01", "fw=KB03",
           "serial=SERA", "primary=1", "secondary=0", "history=8k"});
    auto n0 = s.start(0, {"-C", "0.01"});
    auto n1 = s.start(1, {"-C", "0.01"});
    ASSERT_TRUE(n0->wait_for(has("ACL handler is starting"))) << n0->out();

    Result m = run({wuxoctl_bin(), "master"}, s.env(1));
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(m.out, "node 0 is master; this is node 1\n");

    Result bad = run({wuxoctl_bin(), "event", "drive_fw", "wwn=502000A0000000FF"}, s.env(1));
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "wuxoctl event: the system has no drive 502000A0000000FF\n");
    EXPECT_EQ(s.sim({"events"}), "");  // nothing queued

    Result r = run({wuxoctl_bin(), "event", "drive_fw", std::string("wwn=") + A}, s.env(1));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("type=568 total_len=56 wwn=") + A + "; node 0 is master and handles it"),
              std::string::npos)
        << r.out;
    ASSERT_TRUE(n0->wait_for(has(std::string("ACL event received. pd ") + A + ". drive_fw."))) << n0->out();
    ASSERT_TRUE(n0->wait_for(has("to ACL page")));
    EXPECT_NE(s.acl_page(A).find("ChangeCause:drive_fw\t"), std::string::npos);
    ASSERT_TRUE(n0->wait_for([&](const std::string &) { return s.sim({"events"}).empty(); }));
    EXPECT_EQ(count(n1->out(), "ACL event received"), 0);
}

// Fields an event does not take, given twice or beyond their place in the record are refused before
// anything is queued; the same fields within their bounds still queue.
TEST(WuxoctlEvent, BadFieldsAreRefusedAndNothingIsQueued)
{
    SimSystem s;
    s.sim({"create", "nodes=2", "cages=1", "drives=0"});
    s.sim({"drive", "add", std::string("wwn=") + A, "id=0", "vendor=VSIMDRV", "product=VX1000SAS12G0A01", "fw=KB03",
           "serial=SERA", "primary=0", "secondary=1", "history=8k"});
    const std::string wwn = std::string("wwn=") + A;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } bad[] = {
        {{"state", wwn, "old=1099511627776"}, "old \"1099511627776\" is out of range (0 to 4294967295)"},
        {{"state", wwn, "new=4294967296"}, "new \"4294967296\" is out of range (0 to 4294967295)"},
        {{"state", wwn, "reason=2147483648"}, "reason \"2147483648\" is out of range (0 to 2147483647)"},
        {{"state", wwn, "reason=99999999999999999999999"}, "reason \"99999999999999999999999\" is out of range"},
        {{"4294967296", wwn}, "event type \"4294967296\" is out of range (0 to 4294967295)"},
        {{"upgrade", wwn}, "upgrade takes no wwn (fields of upgrade: none)"},
        {{"460", wwn}, "upgrade takes no wwn (fields of upgrade: none)"},
        {{"servicemag", wwn}, "servicemag takes no wwn (fields of servicemag: none)"},
        {{"drive_fw", wwn, "reason=3"}, "drive_fw takes no reason (fields of drive_fw: wwn)"},
        {{"drive_fw", "wwn=502000A0000000FF", wwn}, "wwn is given twice"},
        {{"state", wwn, "old=1", "old=2"}, "old is given twice"},
    };
    for (const Case &c : bad) {
        std::vector<std::string> argv = {wuxoctl_bin(), "event"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(c.args));
        Result r = run(argv, s.env(1));
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_EQ(r.err.rfind("wuxoctl event: " + c.err, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(s.sim({"events"}), "");
    }
    struct Good {
        std::vector<std::string> args;
        std::string queued;
    } good[] = {
        {{"state", wwn, "old=4294967295", "new=0", "reason=2147483647"},
         std::string("type=62 total_len=80 wwn=") + A + " old=4294967295 new=0 reason=2147483647"},
        {{"upgrade"}, "type=460 total_len=48"},
        {{"drive_fw", std::string("wwn=0x") + A}, std::string("type=568 total_len=56 wwn=") + A},
    };
    size_t queued = 0;
    for (const Good &g : good) {
        std::vector<std::string> argv = {wuxoctl_bin(), "event"};
        argv.insert(argv.end(), g.args.begin(), g.args.end());
        SCOPED_TRACE(testing::PrintToString(g.args));
        Result r = run(argv, s.env(1));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(": " + g.queued + "; node 0 is master"), std::string::npos) << r.out;
        auto events = wuxo_test::split_lines(s.sim({"events"}));
        ASSERT_EQ(events.size(), ++queued);
        EXPECT_NE(events.back().find(" " + g.queued), std::string::npos) << events.back();
    }
}

// A cycle of three drives with one failing pull: the counters say what happened, and a reader
// polling the file all along never finds it half-written.
TEST(Metrics, CountersAfterACycleWithOneFailedPull)
{
    SimSystem s;
    s.sim({"create", "nodes=1", "cages=1", "drives=0"});
    const char *wwns[] = {A, B, C};
    for (int i = 0; i < 3; i++)
        s.sim({"drive", "add", std::string("wwn=") + wwns[i], "id=" + std::to_string(i), "slot=" + std::to_string(i),
               "vendor=VSIMDRV", "product=VX1000SAS12G0A01", "fw=KB03", "serial=M" + std::to_string(i), "primary=0",
               "secondary=-1", "history=" + std::to_string(10 + i) + "k"});
    s.sim({"fault", "add", "op=docdb:snapshot", std::string("wwn=") + B, "sense=04/44/00"});
    std::string metrics_dir = s.dir + "/metrics";
    mkdir(metrics_dir.c_str(), 0755);
    std::string file = metrics_dir + "/wuxo.prom";

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, torn{0};
    std::thread reader([&] {
        while (!stop) {
            std::string text = vlk::sim::read_file_if_exists(file);
            if (!text.empty()) {
                reads++;
                if (text.back() != '\n' || text.find("wuxo_last_successful_pull_timestamp_seconds{") == std::string::npos)
                    torn++;
            }
        }
    });
    auto d = s.start(0, {"-C", "0.0001"}, {{"WUXO_METRICS_DIR", metrics_dir}});
    bool cycled = d->wait_for(has("system cycle progress update"));
    stop = true;
    reader.join();
    ASSERT_TRUE(cycled) << d->out();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);

    std::string text = vlk::sim::read_file(file);
    auto value = [&](const std::string &sample) {
        auto p = text.find(sample + " ");
        return p == std::string::npos ? -1.0 : std::stod(text.substr(p + sample.size() + 1));
    };
    EXPECT_EQ(value("wuxo_pulls_total{node=\"0\",result=\"success\"}"), 2);
    EXPECT_EQ(value("wuxo_pulls_total{node=\"0\",result=\"failure\"}"), 1);
    EXPECT_EQ(value("wuxo_pulled_bytes_total{node=\"0\"}"), (10 + 12) * 1024);
    EXPECT_EQ(value("wuxo_drives_owned{node=\"0\"}"), 3);
    EXPECT_EQ(value("wuxo_drives_eligible{node=\"0\"}"), 3);
    EXPECT_EQ(value("wuxo_last_successful_pull_timestamp_seconds{node=\"0\"}"), (double)record_time(s, C, 0));
    EXPECT_GT(value("wuxo_slot_interval_seconds{node=\"0\"}"), 0);
    EXPECT_GT(value("wuxo_cycle_start_timestamp_seconds{node=\"0\"}"), 0);
    EXPECT_NE(text.find("# TYPE wuxo_pulls_total counter\n"), std::string::npos);
    // The daemon's output is what it was without metrics.
    EXPECT_EQ(count(d->out(), "wuxo.prom"), 0);
}

}  // namespace
