// The command line against the real binary: exact output, errors and exit statuses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <thread>

#include "capture.h"
#include "process.h"
#include "sim/file_util.h"
#include "sim_fixture.h"

using namespace wuxo_e2e;

namespace {

const std::string HELP =
    "Usage: wuxo [options]\n"
    "\n"
    "Options:\n"
    "\n"
    "   -h                  -- Print help and exit\n"
    "   -C <system cycle>   -- Set system cycle time in days\n"
    "   -f                  -- Show directory where log files are stored\n"
    "   -l <log level>      -- From 1 to 4\n"
    "                          0 -- ALERT\n"
    "                          1 -- EVENT\n"
    "                          2 -- ERROR\n"
    "                          3 -- PROGRESS\n"
    "                          4 -- DEBUG"
    "\n";

struct CliCase {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};
void PrintTo(const CliCase &c, std::ostream *os)
{
    *os << "wuxo";
    for (const auto &a : c.args)
        *os << " '" << a << "'";
}

class CliTest : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliTest, ExactOutputAndStatus)
{
    const CliCase &c = GetParam();
    std::vector<std::string> argv = {wuxo_bin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Result r = run(argv, {{"VLK_ROOT", ""}, {"VLK_SIM_DIR", ""}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    std::string err = c.err;
    for (size_t p = err.find("ARGV0"); p != std::string::npos; p = err.find("ARGV0"))
        err.replace(p, 5, wuxo_bin());
    EXPECT_EQ(r.err, err);
}

std::string usage_error(const std::string &msg) { return "\n" + msg + "\n" + HELP; }

// A case's name: its words without dashes, joined by "_" ("C_2B"; an empty word is "empty").
std::string case_name(const ::testing::TestParamInfo<CliCase> &info)
{
    std::string name;
    for (const std::string &word : info.param.args) {
        std::string w;
        for (char ch : word)
            if (ch != '-')
                w += isalnum((unsigned char)ch) ? ch : '_';
        name += (name.empty() ? "" : "_") + (w.empty() ? std::string("empty") : w);
    }
    return name.empty() ? "none" : name;
}

INSTANTIATE_TEST_SUITE_P(
    Words, CliTest,
    ::testing::Values(
        CliCase{{"-h"}, HELP, "", 255},
        CliCase{{"-f"}, "/common/tmp/wuxo/\n", "", 0},
        CliCase{{"-l", "5"}, usage_error("-l <log level> must be from 0 to 4, not 5"), "", 255},
        CliCase{{"-l", "-1"}, "", "Error: option l requires an argument\n\n", 255},
        CliCase{{"-C", "-l"}, "", "Error: option C requires an argument\n\n", 255},
        CliCase{{"-C"}, "", "ARGV0: option requires an argument -- 'C'\nError: unknown option: -C\n\n", 255},
        CliCase{{"-x"}, "", "ARGV0: invalid option -- 'x'\nError: unknown option: -x\n\n", 255},
        CliCase{{"-f", "stray"}, "/common/tmp/wuxo/\n", "", 0},  // -f ends the parse first
        CliCase{{"stray"}, usage_error("Unknown argument: stray"), "", 255},
        CliCase{{"-C", "2B"}, usage_error("-C <system cycle> must be a positive number of days, not 2B"), "", 255},
        CliCase{{"-C", "0"}, usage_error("-C <system cycle> must be a positive number of days, not 0"), "", 255},
        CliCase{{"-C", "inf"}, usage_error("-C <system cycle> must be a positive number of days, not inf"), "", 255},
        CliCase{{"-C", "nan"}, usage_error("-C <system cycle> must be a positive number of days, not nan"), "", 255},
        CliCase{{"-C", "1e400"}, usage_error("-C <system cycle> must be a positive number of days, not 1e400"), "",
                255},
        CliCase{{"-C", ""}, usage_error("-C <system cycle> must be a positive number of days, not "), "", 255},
        // Under a second the cycle spins through empty slots; beyond what a sleep holds it overflows.
        CliCase{{"-C", "0.00001"}, usage_error("-C <system cycle> must be a positive number of days, not 0.00001"), "",
                255},
        CliCase{{"-C", "1e300"}, usage_error("-C <system cycle> must be a positive number of days, not 1e300"), "",
                255},
        CliCase{{"-C", "50000"}, usage_error("-C <system cycle> must be a positive number of days, not 50000"), "",
                255},
        // The unknown option's own word, also when it stands in a group.
        CliCase{{"-Zf"}, "", "ARGV0: invalid option -- 'Z'\nError: unknown option: -Zf\n\n", 255},
        CliCase{{"-i", "x", "-fZ"}, "/common/tmp/wuxo/\n", "", 0},
        CliCase{{"stray", "-x", "-iZ", "-Zi", "q"}, "", "ARGV0: invalid option -- 'x'\nError: unknown option: -x\n\n",
                255},
        CliCase{{"-i", "1", "-Z", "-Zf"}, "", "ARGV0: invalid option -- 'Z'\nError: unknown option: -Z\n\n", 255},
        CliCase{{"-i", "1", "stray", "-Zf"}, "", "ARGV0: invalid option -- 'Z'\nError: unknown option: -Zf\n\n", 255}),
    case_name);

TEST(CliRoot, ShowsTheDirectoryActuallyUsedAndCallsNothing)
{
    std::string dir = wuxo_test::make_temp_dir("wuxo-cli");
    std::string calls = dir + "/calls";
    Result r = run({wuxo_bin(), "-f"}, {{"VLK_ROOT", "/srv/node0"}, {"VLK_CALL_LOG", calls}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "/srv/node0/common/tmp/wuxo/\n");
    EXPECT_EQ(vlk::sim::read_file_if_exists(calls), "util_expand_args\n");
    wuxo_test::remove_tree(dir);
}

// The daemon started with a log level: which start-up lines reach the log.
class CliLevelTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        dir = wuxo_test::make_temp_dir("wuxo-cli");
        sim(dir, {"create", "nodes=1", "drives=0"});
        sim(dir, {"fault", "add", "op=mcall:MC_SYSINFO", "text=no-sysinfo"});
    }
    void TearDown() override { wuxo_test::remove_tree(dir); }
    std::vector<std::string> messages(const std::vector<std::string> &args, const std::string &until)
    {
        std::vector<std::string> argv = {wuxo_bin()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string calls = dir + "/calls";
        unlink(calls.c_str());
        Daemon d(argv, {{"VLK_SIM_DIR", dir}, {"VLK_NODE", "0"}, {"VLK_ROOT", dir + "/root"}, {"VLK_CALL_LOG", calls}},
                 dir + "/out");
        if (until.empty())  // nothing to print: wait until start-up is past its lines, at the repository
            EXPECT_TRUE(d.wait_for([&](const std::string &) {
                return vlk::sim::read_file_if_exists(calls).find("pr_get_state") != std::string::npos;
            }, std::chrono::seconds(20)));
        else
            EXPECT_TRUE(d.wait_for([&](const std::string &o) { return o.find(until) != std::string::npos; },
                                   std::chrono::seconds(20)))
                << d.out();
        d.kill_now();
        return wuxo_test::log_messages(d.out());
    }
};

TEST_F(CliLevelTest, LevelsFilterTheStartUpLines)
{
    EXPECT_TRUE(messages({"-l", "0"}, "").empty());
    auto l1 = messages({"-l", "1"}, "started at");
    ASSERT_EQ(l1.size(), 1u);
    EXPECT_EQ(l1[0].rfind("WUXO 2.0 started at ", 0), 0u);
    auto l2 = messages({"-l", "2"}, "started at");
    ASSERT_EQ(l2.size(), 2u);
    EXPECT_EQ(l2[0], "Error getting system info: no-sysinfo");
    auto l3 = messages({"-l", "3", "-C", "1"}, "Sleeping for sysmgr");
    ASSERT_GE(l3.size(), 4u);
    EXPECT_EQ(l3[0], "WUXO Start: system cycle 24.0000 hours, log level 3");
    EXPECT_EQ(l3[1], "Open system device...");
    for (auto &m : l3)
        EXPECT_EQ(m.find("Rev1"), std::string::npos);
}

// A node with its own system identity, given a file that is none: the process ends at its first
// platform call with status 2 and a line naming the file and the reason, as for any bad setting,
// rather than waiting on a FIFO or reading a device until the memory is gone.
TEST(CliIdentityFile, RefusedAtOnceWithTheFileAndTheReason)
{
    std::string dir = wuxo_test::make_temp_dir("wuxo-cli");
    sim(dir, {"create", "nodes=1", "drives=0"});
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    vlk::sim::write_file_atomic(dir + "/esc.conf", "name = lab\x1b]0;owned\x07\nserial = S1\nrelease = 4.2\n");
    const std::string hint = " (set VLK_SYSTEM_CONF to use another file)\n";
    struct Case {
        std::string conf, err;
    } cases[] = {
        {fifo, "vlk: cannot read the system identity " + fifo + ": a FIFO, not a regular file" + hint},
        {"/dev/zero", "vlk: cannot read the system identity /dev/zero: a character device, not a regular file" + hint},
        {dir, "vlk: cannot read the system identity " + dir + ": a directory, not a regular file" + hint},
        {dir + "/esc.conf",
         "vlk: " + dir + "/esc.conf:1: name holds the byte 0x1B; only printable ASCII characters are allowed\n"},
    };
    std::map<std::string, std::string> env = {
        {"VLK_SIM_DIR", dir}, {"VLK_NODE", "0"}, {"VLK_ROOT", dir + "/root"}, {"VLK_SYSTEM", "host"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        env["VLK_SYSTEM_CONF"] = c.conf;
        // A refusal takes milliseconds; the bound is only there to tell a hang from an answer on
        // a loaded machine (a hang runs into it and is killed).
        Result r = run({wuxo_bin()}, env, std::chrono::seconds(5));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.find("Attach to system manager"), std::string::npos) << r.out;
    }
    // A good identity is taken: the daemon goes on to the system manager.
    vlk::sim::write_file_atomic(dir + "/good.conf", "name = lab\nserial = S1\nrelease = 4.2\n");
    env["VLK_SYSTEM_CONF"] = dir + "/good.conf";
    Daemon d({wuxo_bin()}, env, dir + "/out");
    EXPECT_TRUE(d.wait_for([](const std::string &o) { return o.find("Attach to system manager") != std::string::npos; },
                           std::chrono::seconds(20)))
        << d.out() << d.err();
    d.kill_now();
    EXPECT_EQ(d.err(), "");
    wuxo_test::remove_tree(dir);
}

}  // namespace
