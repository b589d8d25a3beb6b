// Start-up: every wait loop retries with its pause and exact line; start-up modes; the serial number.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "capture.h"
#include "core/settings.h"
#include "core/startup.h"
#include "sim/file_util.h"
#include "sim_fixture.h"

using namespace wuxo_test;

// run_startup runs start-up with its output captured. TearDown frees node_info, which start-up
// fills, before the base teardown runs.
class StartupTest : public SimTest {
protected:
    std::vector<std::string> run_startup()
    {
        return log_messages(capture_stdout([] { wait_for_platform("wuxo"); }));
    }
    void TearDown() override
    {
        ioctl_free(&node_info);
        SimTest::TearDown();
    }
};

TEST_F(StartupTest, ReadySystemPassesStraightThrough)
{
    // mynode starts at -1 so the test can see that start-up sets it from the node info.
    set_node(1);
    mynode = -1;
    auto msgs = run_startup();
    std::vector<std::string> expect = {"Open system device...", "Attach to system manager...",
                                       "Waiting for system manager ready..."};
    EXPECT_EQ(msgs, expect);
    EXPECT_EQ(mynode, 1);
    EXPECT_STREQ(sys_sn, "SYS01");
    // A ready system passes every wait without a single pause.
    EXPECT_TRUE(clock.sleeps().empty());
    struct stat st;
    EXPECT_EQ(stat(dump_dir.c_str(), &st), 0);
}

struct WaitCase {
    const char *fault;
    const char *line;
};

class StartupWaitTest : public StartupTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(StartupWaitTest, RetriesEveryFiveSecondsWithItsLine)
{
    // times=3 makes the step fail three times. Each failure logs the case's line and pauses 5
    // seconds, and the fourth attempt goes through.
    add_fault(std::string(GetParam().fault) + " times=3");
    auto msgs = run_startup();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), GetParam().line), 3);
    EXPECT_EQ(clock.sleeps(), (std::vector<unsigned>{5, 5, 5}));
    EXPECT_EQ(mynode, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Loops, StartupWaitTest,
    ::testing::Values(WaitCase{"op=sc_open", "Unable to open vlk device"},
                      WaitCase{"op=cinfo", "Unable to get node info"},
                      WaitCase{"op=vlkopen_sys", "Unable to attach to system manager"},
                      WaitCase{"op=mcall:MC_STARTUP_STATE text=\"manager busy\"", "Could not call system manager: manager busy"},
                      WaitCase{"op=pr:state code=1", "Waiting for PR ready..."}),
    [](const ::testing::TestParamInfo<WaitCase> &info) {
        std::string name;
        // Skips "op=" and stops at the first space, turning each non-alphanumeric character into
        // '_'. Example: "op=mcall:MC_STARTUP_STATE text=..." gives "mcall_MC_STARTUP_STATE".
        for (const char *p = info.param.fault + 3; *p && *p != ' '; p++)
            name += isalnum((unsigned char)*p) ? *p : '_';
        return name;
    });

TEST_F(StartupTest, NodeMissingFromTheSystemWaitsForNodeInfo)
{
    set_node(5);
    // Node 5 is missing from the system until the first pause adds it, so the node info fails
    // exactly once.
    clock.on_sleep([&](unsigned) {
        sys.nodes.insert(5);
        write_system();
    });
    auto msgs = run_startup();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Unable to get node info"), 1);
    EXPECT_EQ(mynode, 5);
}

struct ModeCase {
    int mode;
    bool pfail;
    std::string line;
};

class StartupModeTest : public StartupTest, public ::testing::WithParamInterface<ModeCase> {};

// The manager reports the mode twice, then started: two lines and two pauses.
TEST_P(StartupModeTest, WaitsOutEveryModeButStarted)
{
    sys.startup.mode = GetParam().mode;
    sys.startup.pfail = GetParam().pfail;
    sys.startup.text = "state text";
    write_system();
    int polls = 0;
    // On the second pause the start-up info goes back to its default, which start-up takes as
    // started, so the third poll passes.
    clock.on_sleep([&](unsigned) {
        if (++polls == 2) {
            sys.startup = vlk::sim::StartupInfo{};
            write_system();
        }
    });
    auto msgs = run_startup();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), GetParam().line), 2) << GetParam().line;
    EXPECT_EQ(clock.sleeps(), (std::vector<unsigned>{5, 5}));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StartupModeTest,
    ::testing::Values(ModeCase{0, false, "System manager state: state text"},
                      ModeCase{1, false, "System manager state: state text"},
                      ModeCase{4, false, "System manager state: state text"},
                      ModeCase{6, false, "System manager state: state text"},
                      ModeCase{15, false, "System manager state: state text"},
                      ModeCase{7, true, "System recovering from powerfail: state text"},
                      ModeCase{5, false, "Unknown startup mode: 5"},
                      ModeCase{8, false, "Unknown startup mode: 8"},
                      ModeCase{9, false, "Unknown startup mode: 9"},
                      ModeCase{14, false, "Unknown startup mode: 14"},
                      ModeCase{20, false, "Unknown startup mode: 20"},
                      ModeCase{-1, false, "Unknown startup mode: 4294967295"}),
    [](const ::testing::TestParamInfo<ModeCase> &info) {
        int m = info.param.mode;
        // Test names may hold only letters, digits and '_', so -1 is named "minus1".
        return (m < 0 ? "minus" + std::to_string(-m) : "mode" + std::to_string(m)) + (info.param.pfail ? "_pfail" : "");
    });

TEST_F(StartupTest, FailedSystemInformationGivesUnknownSerial)
{
    add_fault("op=mcall:MC_SYSINFO text=\"no sysinfo\"");
    auto msgs = run_startup();
    // When the system information cannot be read, the serial is "Unknown" and start-up does not
    // retry.
    EXPECT_STREQ(sys_sn, "Unknown");
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Error getting system info: no sysinfo"), 1);
    EXPECT_TRUE(clock.sleeps().empty());  // no retry
}

TEST_F(StartupTest, TwelveCharacterSerialIsKeptWhole)
{
    sys.system.serial = "ABCDEFGHIJKL";
    write_system();
    run_startup();
    // Twelve characters fit in sys_sn without being cut short.
    EXPECT_STREQ(sys_sn, "ABCDEFGHIJKL");
}

TEST_F(StartupTest, DumpDirectoryThatCannotBeMadeIsRetried)
{
    // Removing common also removes the dump directory's parents, so creating the directory fails
    // with error 2 until the pause hook makes the parents.
    remove_tree(root + "/common");
    clock.on_sleep([&](unsigned) { vlk::sim::make_dirs(root + "/common/tmp"); });
    auto msgs = run_startup();
    std::string expect = "Error opening log dump directory " + dump_dir + ". Error is 2: No such file or directory";
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), expect), 1);
    struct stat st;
    EXPECT_EQ(stat(dump_dir.c_str(), &st), 0);
}

TEST_F(StartupTest, DumpPathThatIsNotADirectoryIsRetriedLikeAFailedMkdir)
{
    remove_tree(dump_dir);
    // A regular file at the dump path makes start-up fail with error 20. The pause hook replaces
    // the file with the directory, so there is exactly one 5-second pause.
    std::string file = dump_dir.substr(0, dump_dir.size() - 1);  // without the trailing slash
    std::ofstream(file) << "not a directory";
    clock.on_sleep([&](unsigned) {
        unlink(file.c_str());
        vlk::sim::make_dirs(dump_dir);
    });
    auto msgs = run_startup();
    std::string expect = "Error opening log dump directory " + dump_dir + ". Error is 20: Not a directory";
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), expect), 1);
    EXPECT_EQ(clock.sleeps(), std::vector<unsigned>{5});
}
