// The collection cycle on the virtual clock: slots, waits, the touch file and the cycle's end.
#include <gtest/gtest.h>

#include <fstream>

#include "capture.h"
#include "core/cycle.h"
#include "core/settings.h"
#include "sim_fixture.h"

using namespace wuxo_test;

class CycleTest : public SimTest {
protected:
    // Kept across run_cycle calls, so a second cycle in one test continues from the first;
    // TearDown releases it.
    cycle_state_t st;
    std::vector<std::string> run_cycle()
    {
        return log_messages(capture_stdout([&] { run_collection_cycle(&st); }));
    }
    void add_drives(int n, int primary = 0, int secondary = 1)
    {
        // Consecutive WWNs starting at 502000A000000100, each with a history of 4096.
        for (int i = 0; i < n; i++)
            add_drive(0x502000A000000100ull + (uint64_t)i, primary, secondary).history = 4096;
        write_system();
    }
    static int count(const std::vector<std::string> &msgs, const std::string &m)
    {
        return (int)std::count(msgs.begin(), msgs.end(), m);
    }
    void TearDown() override
    {
        release_cycle_state(&st);
        SimTest::TearDown();
    }
};

TEST_F(CycleTest, EightDrivesShareTheCycleEvenly)
{
    // 80 seconds over 8 drives gives 10-second slots.
    cycle = 80;
    add_drives(8);
    auto msgs = run_cycle();
    EXPECT_EQ(count(msgs, "Number of PD owned 8"), 9);
    EXPECT_EQ(count(msgs, "New slot interval 10.000000 seconds"), 8);
    EXPECT_EQ(count(msgs, "Sleeping for 10.000000 seconds"), 8);
    EXPECT_EQ(count(msgs, "Number of remaining PD 0"), 1);
    EXPECT_EQ(count(msgs, "No WUXO PD. Go to next cycle."), 1);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().rfind("WUXO 2.0 system cycle progress update: Dumped 8 logs. ", 0), 0u) << msgs.back();
    EXPECT_EQ(dumps().size(), 8u);
    // The counter is zero again once the summary has reported 8 dumps.
    EXPECT_EQ(st.log_dumped, 0);
}

TEST_F(CycleTest, SlotIntervalIsWhatIsLeftOverTheDrivesLeft)
{
    cycle = 100;
    add_drives(3);
    // A slow disk-show in the first slot takes 10 seconds of it; the slot still ends on time.
    add_fault("op=mcall:MCPD_SHOW times=2");
    auto msgs = run_cycle();
    EXPECT_EQ(count(msgs, "New slot interval 33.333333 seconds"), 1);  // 100 / 3
    EXPECT_EQ(count(msgs, "Sleeping for 23.333333 seconds"), 1);
    // Elapsed time counts whole seconds of the clock: 33, not 33.333333.
    EXPECT_EQ(count(msgs, "New slot interval 33.500000 seconds"), 1);  // (100 - 33) / 2
}

TEST_F(CycleTest, NextCycleWaitsOutTheWholeCycle)
{
    cycle = 80;
    add_drives(2);
    run_cycle();  // two 40-second slots, then the cycle ends at 80 seconds
    // After the first run the clock stands at the cycle's end; going back 20 seconds makes 60 of
    // the 80 seconds elapsed.
    clock.advance(-20);  // as if the last slot had ended 20 seconds early
    // Cleared so that sleeps()[0] is the next cycle's opening wait.
    clock.clear_sleeps();
    auto msgs = run_cycle();
    EXPECT_EQ(count(msgs, "Cycle 80.000000, elapsed 60.000000, sleep 20.000000"), 1);
    ASSERT_FALSE(clock.sleeps().empty());
    EXPECT_EQ(clock.sleeps()[0], 20u);
}

TEST_F(CycleTest, TouchFileSkipsTheCycleUnlessInteractive)
{
    cycle = 80;
    add_drives(2);
    // The touch file alone makes the cycle log one message and leave every drive alone.
    std::ofstream(root + "/var/opt/vlk/touchfiles/nowuxo") << "";
    auto msgs = run_cycle();
    EXPECT_EQ(msgs, std::vector<std::string>{"nowuxo configured"});
    EXPECT_TRUE(dumps().empty());
    EXPECT_TRUE(trace(0x502000A000000100ull).empty());

    // An interactive run ignores the touch file.
    interactive = 1;
    msgs = run_cycle();
    EXPECT_EQ(count(msgs, "nowuxo configured"), 0);
    EXPECT_EQ(dumps().size(), 2u);
}

TEST_F(CycleTest, NoOwnedDriveWaitsForTheSystemManager)
{
    cycle = 80;
    // With primary 2 and secondary 3, this node owns no drive at first.
    add_drives(1, 2, 3);  // owned by other nodes only
    clock.on_sleep([&](unsigned s) {
        // During the 10-second wait for the system manager, the drive's secondary becomes node 0,
        // so the next listing shows one owned drive.
        if (s == 10) {
            sys.drives[0].secondary = 0;
            write_system();
        }
    });
    auto msgs = run_cycle();
    EXPECT_EQ(count(msgs, "Sleeping for sysmgr to setup showpd"), 1);
    EXPECT_EQ(clock.sleeps()[0], 10u);
    EXPECT_EQ(count(msgs, "Number of PD owned 1"), 2);
}

TEST_F(CycleTest, FailingDiskShowIsRetriedEveryFiveSeconds)
{
    cycle = 80;
    add_drives(1);
    // Two failures, each followed by a 5-second wait, come before the third show succeeds.
    add_fault("op=mcall:MCPD_SHOW times=2 text=\"sysmgr busy\"");
    auto msgs = run_cycle();
    EXPECT_EQ(count(msgs, "showpd failed -- sysmgr busy"), 2);
    EXPECT_EQ(clock.sleeps()[0], 5u);
    EXPECT_EQ(clock.sleeps()[1], 5u);
}

TEST_F(CycleTest, AllDrivesIneligibleEndsTheCycleAtOnce)
{
    cycle = 80;
    add_drives(2);
    int slept = 0;
    clock.on_sleep([&](unsigned) {
        if (++slept == 1) {
            for (auto &d : sys.drives)
                d.product = "ZQ2000SATA6G0A01";
            write_system();
        }
    });
    auto msgs = run_cycle();
    EXPECT_EQ(count(msgs, "Number of PD owned 0"), 1);
    EXPECT_EQ(count(msgs, "No WUXO PD. Go to next cycle."), 1);
    EXPECT_EQ(msgs.back().rfind("WUXO 2.0 system cycle progress update: Dumped 1 logs. ", 0), 0u);
}

TEST_F(CycleTest, DriveAddedMidCycleGetsASlotInThatCycle)
{
    cycle = 90;
    add_drives(2);
    int slept = 0;
    clock.on_sleep([&](unsigned) {
        if (++slept == 1) {
            // Added during the first slot's wait. With one old drive still left there are two,
            // hence (90 - 45) / 2.
            add_drive(0x502000A000000200ull).history = 4096;
            write_system();
        }
    });
    auto msgs = run_cycle();
    EXPECT_EQ(count(msgs, "Adding PD 502000A000000200"), 1);
    EXPECT_EQ(count(msgs, "New slot interval 45.000000 seconds"), 1);
    EXPECT_EQ(count(msgs, "New slot interval 22.500000 seconds"), 1);  // (90 - 45) / 2
    EXPECT_EQ(dumps().size(), 3u);
}
