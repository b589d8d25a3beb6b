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
    // The cycle is the one the daemons published: no -C.
    Result status(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {wuxoctl_bin(), "status"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, s.env(0));
    }
};

TEST_F(StatusTest, SummaryRowsAndJsonMatchTheRecordsAndDumps)
{
    Result r = status({"--json"});
    ASSERT_EQ(r.status, 4) << r.err;  // C is overdue
    json j = json::parse(r.out);
    EXPECT_EQ(j["schema_version"], 2);
    EXPECT_EQ(j["node"], 0);
    EXPECT_EQ(j["system"], json({{"name", "vsim1"}, {"serial", "VS0000001"}, {"id", 10001}}));
    EXPECT_EQ(j["cycle_seconds"], 864);
    EXPECT_EQ(j["cycle_source"], "published");
    ASSERT_EQ(j["daemons"].size(), 2u) << j["daemons"];
    for (int n = 0; n < 2; n++) {
        EXPECT_EQ(j["daemons"][n]["node"], n);
        EXPECT_EQ(j["daemons"][n]["cycle_seconds"], 864);
        EXPECT_EQ(j["daemons"][n]["version"], "2.0");
        EXPECT_LE(std::abs(j["now"].get<time_t>() - j["daemons"][n]["started"].get<time_t>()), 60);
    }
    EXPECT_EQ(j["summary"]["drives"], 5);
    EXPECT_EQ(j["summary"]["eligible"], 4);
    EXPECT_EQ(j["summary"]["pulled_within_cycle"], 1);  // A, by both owners
    EXPECT_EQ(j["summary"]["overdue"], 1);              // C
    EXPECT_EQ(j["summary"]["failing"], 0);
    EXPECT_EQ(j["summary"]["never_pulled"], 0);
    EXPECT_EQ(j["summary"]["waiting"], 2);  // B and E: their nodes' first cycle is not over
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
    EXPECT_EQ(a["last_pull"].get<time_t>(), std::max(record_time(s, A, 0), record_time(s, A, 1)));
    EXPECT_EQ(a["cycle_seconds"], 864);
    EXPECT_EQ(a["failures"], json::array());
    EXPECT_FALSE(a["failing"].get<bool>());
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
    EXPECT_EQ(by_wwn[B]["state"], "waiting");
    EXPECT_TRUE(by_wwn[B]["record"].is_null() || by_wwn[B]["primary"]["last_pull"].is_null());
    EXPECT_TRUE(by_wwn[B]["last_pull"].is_null());
    EXPECT_EQ(by_wwn[D]["state"], "ineligible");
    EXPECT_EQ(by_wwn[D]["eligibility"], "product not in the model list");
    EXPECT_TRUE(by_wwn[D]["dump"].is_null());

    // The same in the table, at full width into a pipe, and --overdue keeps only what needs attention.
    Result t = status({});
    ASSERT_EQ(t.status, 4) << t.err;
    auto lines = wuxo_test::split_lines(t.out);
    ASSERT_EQ(lines.size(), 9u) << t.out;
    EXPECT_EQ(lines[0], "drives 5, eligible 4, pulled within the cycle 1 (25.0%)");
    EXPECT_EQ(lines[1], "failing 0, overdue 1, never pulled 0, waiting 2");
    EXPECT_EQ(lines[2], "cycle 0.0100 days (nodes 0 1)");
    EXPECT_EQ(lines[3].rfind("STATE      WWN              SERIAL NODES CAGE/M/S LAST PULL", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4].rfind(std::string("overdue    ") + C + " SERC   0/1   0/0/2    ", 0), 0u) << lines[4];
    EXPECT_NE(lines[7].find(dumps[0] + " (100K)"), std::string::npos) << lines[7];
    EXPECT_NE(lines[8].find("product not in the model list"), std::string::npos) << lines[8];
    Result o = status({"--overdue"});
    auto olines = wuxo_test::split_lines(o.out);
    ASSERT_EQ(olines.size(), 5u) << o.out;
    EXPECT_EQ(olines[0], lines[0]);  // the summary is of the whole system
    EXPECT_EQ(olines[4].rfind(std::string("overdue ") + C, 0), 0u) << olines[4];
    // A given cycle judges every drive by it: a day makes C's pull of 5000 s ago recent enough.
    Result g = status({"-C", "1", "--state", "overdue,pulled"});
    EXPECT_EQ(g.status, 0) << g.err;
    EXPECT_NE(g.out.find("cycle 1 day (given)\n"), std::string::npos) << g.out;
    EXPECT_EQ(count(g.out, "\npulled "), 2) << g.out;
}

// On a terminal the table fits its width; --wide gives every column whole; one drive in detail.
TEST_F(StatusTest, TerminalWidthAndOneDriveInDetail)
{
    Result t = run_on_terminal({wuxoctl_bin(), "status"}, s.env(0), 80);
    EXPECT_EQ(t.status, 4);
    auto lines = wuxo_test::split_lines(t.out);
    ASSERT_EQ(lines.size(), 9u) << t.out;
    for (const std::string &l : lines)
        EXPECT_LE(l.size(), 80u) << l;
    // The serial number goes first: the WWN names the drive as well.
    EXPECT_EQ(lines[3], "STATE      WWN              NODES CAGE/M/S LAST PULL  DUMP DETAIL");
    EXPECT_EQ(lines[4].rfind(std::string("overdue    ") + C + " 0/1   0/0/2    1h23m by 0 -    due ", 0), 0u)
        << lines[4];
    EXPECT_EQ(lines[7].substr(lines[7].size() - 5), " 100K") << lines[7];  // the dump's size, not its name
    EXPECT_EQ(lines[8].substr(lines[8].size() - 21), "product not in the...") << lines[8];  // cut to fit

    Result w = run_on_terminal({wuxoctl_bin(), "status", "--wide"}, s.env(0), 80);
    EXPECT_GT(wuxo_test::split_lines(w.out)[7].size(), 80u) << w.out;
    EXPECT_NE(w.out.find(s.dumps(0)[0] + " (100K)"), std::string::npos) << w.out;

    // Narrower still, the least needed columns go before the state, WWN and position do.
    Result n = run_on_terminal({wuxoctl_bin(), "status"}, s.env(0), 60);
    for (const std::string &l : wuxo_test::split_lines(n.out))
        EXPECT_LE(l.size(), 60u) << l;
    EXPECT_EQ(wuxo_test::split_lines(n.out)[3].rfind("STATE      WWN              CAGE/M/S LAST PULL", 0), 0u) << n.out;

    // A WWN in any case and with 0x, a serial number, or cage/magazine/slot; the exit status is the drive's.
    for (const std::string &word : {std::string("0x502000a000000c00"), std::string("SERC"), std::string("0/0/2")}) {
        Result d = status({word});
        EXPECT_EQ(d.status, 4) << word << d.err;
        auto dl = wuxo_test::split_lines(d.out);
        ASSERT_GE(dl.size(), 10u) << d.out;
        EXPECT_EQ(dl[0], C);
        EXPECT_EQ(dl[1].rfind("  state:       overdue (due ", 0), 0u) << dl[1];
        EXPECT_EQ(dl[2], "  serial:      SERC");
        EXPECT_EQ(dl[3], "  product:     VSIMDRV VX1000SAS12G0A01, firmware KB03");
        EXPECT_EQ(dl[4], "  position:    cage 0, magazine 0, slot 2");
        EXPECT_EQ(dl[5], "  eligibility: eligible");
    }
    Result a = status({A});
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_NE(a.out.find("  dump:        " + s.dump_dir(0) + s.dumps(0)[0] + " (100K, 102400 bytes)\n"),
              std::string::npos)
        << a.out;
    Result aj = status({A, "--json"});
    EXPECT_EQ(json::parse(aj.out)["drives"].size(), 1u);
    Result none = status({"0/0/9"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "wuxoctl status: the system has no drive 0/0/9 (a WWN, serial number or cage/mag/slot)\n");
    Result waiting = status({"--state", "waiting"});
    EXPECT_EQ(wuxo_test::split_lines(waiting.out).size(), 6u) << waiting.out;
    EXPECT_EQ(count(waiting.out, "\nwaiting "), 2) << waiting.out;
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
        {{"status", "A", "B"}, 2, "wuxoctl status: unknown argument: B"},
        {{"status", "--state"}, 2, "wuxoctl status: --state needs a state"},
        {{"status", "--state", "pulled,bogus"}, 2, "wuxoctl status: no state \"bogus\" (states: failing overdue"},
        {{"status", "-C"}, 2, "wuxoctl status: -C needs a number of days"},
        {{"status", "-C", "0.000001"}, 2, "must be a positive number of days, not 0.000001"},
        {{"event"}, 2, "wuxoctl event: which event?"},
        {{"event", "bogus"}, 2, "wuxoctl event: event type \"bogus\" is not a number"},
        {{"event", "drive_fw", "wwn=xyz"}, 2, "wuxoctl event: wwn: \"xyz\" is not 1 to 16 hexadecimal digits"},
        {{"event", "state", "wwn=1", "colour=red"}, 2, "unknown field \"colour\""},
        {{"master", "now"}, 2, "wuxoctl master: no arguments"},
        // No system to ask: the setting that is missing is named.
        {{"status"}, 2, "vlk: VLK_SIM_DIR is not set: the simulated system, its drives, the event queue, mastership "
                        "and the SQLite repository (or VLK_PR_DB) need its directory; on a node with its own drives "
                        "set VLK_DRIVES=sg (see wuxo(8))\n"},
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
    Result v = run({wuxoctl_bin(), "--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "wuxoctl 2.0 (JSON schema 2)\n");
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

// A drive whose every pull fails with a medium error is failing, with the error's text, in the
// table, in JSON and in the exit status, from the repository; a good pull clears it.
TEST(WuxoctlStatusFailing, AFailingDriveShowsItsErrorUntilAGoodPull)
{
    SimSystem s;
    s.sim({"create", "nodes=1", "cages=1", "drives=0"});
    for (int i = 0; i < 2; i++)
        s.sim({"drive", "add", std::string("wwn=") + (i ? B : A), "id=" + std::to_string(i), "slot=" + std::to_string(i),
               "vendor=VSIMDRV", "product=VX1000SAS12G0A01", "fw=KB03", "serial=F" + std::to_string(i), "primary=0",
               "secondary=-1", "history=600k"});
    s.sim({"fault", "add", "op=docdb:read", std::string("wwn=") + A, "sense=03/11/00"});
    std::string metrics = s.dir + "/metrics";
    mkdir(metrics.c_str(), 0755);
    // The daemon's own count of its failing drives, from its metrics file.
    auto failing_drives = [&] {
        std::string text = vlk::sim::read_file_if_exists(metrics + "/wuxo.prom");
        std::smatch m;
        return std::regex_search(text, m, std::regex("\nwuxo_drives_failing\\{node=\"0\"\\} (\\d+)\n")) ? std::stoi(m[1]) : -1;
    };
    auto d = s.start(0, {"-C", "0.0002"}, {{"WUXO_METRICS_DIR", metrics}});  // 17 s: a slot of about 8 s per drive
    ASSERT_TRUE(d->wait_for(has(std::string("Error dumping log. Drive: ") + A))) << d->out();
    auto status = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {wuxoctl_bin(), "status"});
        return run(args, s.env(0));
    };

    Result r = status({"--json"});
    EXPECT_EQ(r.status & 8, 8) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["summary"]["failing"], 1);
    json a = j["drives"][0];
    ASSERT_EQ(a["wwn"], A) << r.out;  // failing drives first
    EXPECT_EQ(a["state"], "failing");
    EXPECT_TRUE(a["failing"].get<bool>());
    ASSERT_EQ(a["failures"].size(), 1u) << a;
    json f = a["failures"][0];
    EXPECT_EQ(f["node"], 0);
    EXPECT_EQ(f["operation"], "pull");
    EXPECT_EQ(f["reason"], "read");
    const std::string text = "Error transfering log data: Check Condition Medium Error: Unrecovered read error (sense 03/11/00)";
    EXPECT_EQ(f["text"].get<std::string>().rfind(text, 0), 0u) << f["text"];
    EXPECT_NE(d->out().find(std::string("Error dumping log. Drive: ") + A + ". Message: " + f["text"].get<std::string>()),
              std::string::npos);  // the text the log line gave
    EXPECT_LE(std::abs(f["time"].get<time_t>() - time(nullptr)), 30);
    EXPECT_TRUE(d->wait_for([&](const std::string &) { return failing_drives() == 1; })) << failing_drives();

    Result t = status({"--state", "failing"});
    auto rows = wuxo_test::split_lines(t.out);
    ASSERT_EQ(rows.size(), 5u) << t.out;
    EXPECT_EQ(rows[1], "failing 1, overdue 0, never pulled 0, waiting 1");
    EXPECT_EQ(rows[4].rfind(std::string("failing ") + A, 0), 0u) << rows[4];
    EXPECT_NE(rows[4].find("pull on node 0: " + text), std::string::npos) << rows[4];
    // On a terminal the failure's reason comes first, then the drive's own words, cut to fit.
    Result narrow = run_on_terminal({wuxoctl_bin(), "status", "--state", "failing"}, s.env(0), 80);
    EXPECT_NE(narrow.out.find(std::string("\nfailing ") + A + " F0     0/-   0/0/0    never     read: Check Conditio...\n"),
              std::string::npos)
        << narrow.out;
    Result one = status({"F0"});
    EXPECT_EQ(one.status & 8, 8);
    EXPECT_NE(one.out.find("  failure:     "), std::string::npos) << one.out;
    EXPECT_NE(one.out.find(", read, pull on node 0: " + text), std::string::npos) << one.out;

    // The drive mends: its next slot, in the next cycle, pulls it whole.
    s.sim({"fault", "clear"});
    json after;
    EXPECT_TRUE(d->wait_for([&](const std::string &) {
        after = json::parse(status({A, "--json"}).out)["drives"][0];
        return after["state"] == "pulled";
    })) << after;
    EXPECT_EQ(after["failures"], json::array());
    Result cleared = status({});
    EXPECT_EQ(cleared.status & 8, 0) << cleared.out;
    EXPECT_NE(cleared.out.find("failing 0, "), std::string::npos) << cleared.out;
    EXPECT_TRUE(d->wait_for([&](const std::string &) { return failing_drives() == 0; })) << failing_drives();
}

// A service started before it is configured stops at once with exit status 2 (which its unit does
// not restart) and the setting it lacks, instead of retrying the system device every 5 s for ever.
TEST(UnconfiguredDaemon, NamesTheMissingSettingAndStopsWithStatus2)
{
    Result r = run({wuxo_bin()}, {{"VLK_SIM_DIR", ""}, {"VLK_DRIVES", ""}, {"VLK_ETCD", ""}, {"VLK_PR_DB", ""}},
                   std::chrono::seconds(20));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("vlk: VLK_SIM_DIR is not set: the simulated system, its drives, the event queue", 0), 0u)
        << r.err;
    EXPECT_EQ(count(r.out, "Unable to open vlk device"), 0) << r.out;
}

}  // namespace
