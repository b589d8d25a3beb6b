// The per-drive decision: due, not due, failure flags, secondary node, lost ownership.
#include <gtest/gtest.h>

#include <fstream>

#include "capture.h"
#include "collect/dumpfile.h"
#include "core/cycle.h"
#include "core/settings.h"
#include "record/prtable.h"
#include "sim_fixture.h"
#include "step_fixture.h"

using namespace wuxo_test;

// The drive has no record yet, so this node, its primary, creates one naming nodes 0 and 1 and
// pulls at once. The stored pull time is 60 seconds before the clock after the step, which is the
// length of the slot's sleep, and the failure time stays 0.
TEST_F(StepTest, NeverPulledDriveIsCreatedAndPulledByItsPrimary)
{
    auto msgs = run_step();
    EXPECT_TRUE(has(msgs, "Processing PD 502000A000000ABC"));
    EXPECT_TRUE(has(msgs, "Key 502000A000000ABC doesn't exist."));
    EXPECT_TRUE(has(msgs, "Last logged at unknown time"));
    EXPECT_TRUE(has(msgs, "Pulling log for PD 502000A000000ABC"));
    EXPECT_TRUE(has(msgs, "Sleeping for 60.000000 seconds"));
    EXPECT_EQ(st.log_dumped, 1);
    log_rec_t r = stored();
    EXPECT_EQ(r.node[0], 0);
    EXPECT_EQ(r.node[1], 1);
    EXPECT_EQ(r.time[0], clock.now() - 60);
    EXPECT_EQ(r.time[1], 0);
    EXPECT_EQ(clock.sleeps(), std::vector<unsigned>{60});
}

// Node 1 is only the drive's secondary. It deletes the leftover dump it finds by the drive's
// serial number, sends the drive nothing and still sleeps out the whole 30-second slot.
TEST_F(StepTest, SecondaryNodeRemovesItsStaleDumpAndHoldsTheSlot)
{
    set_node(1);
    std::ofstream(dump_dir + "old_UDU_" + sys.drives[0].serial + "_" + sys.drives[0].product + "_dump") << "x";
    auto msgs = run_step(30);
    EXPECT_TRUE(has(msgs, "Remove using serial number"));
    EXPECT_TRUE(has(msgs, "Not primary node. Skipping"));
    EXPECT_TRUE(dumps().empty());
    EXPECT_TRUE(trace(W).empty());
    EXPECT_EQ(clock.sleeps(), std::vector<unsigned>{30});
}

// Ten days since the last pull is short of the cycle, so nothing is sent and log_dumped stays 0.
TEST_F(StepTest, PulledTenDaysAgoIsNotDue)
{
    store({{0, 1}, {clock.now() - 10 * 86400, 0}});
    auto msgs = run_step();
    EXPECT_TRUE(has(msgs, "Cycle not reached. Skipping"));
    EXPECT_TRUE(trace(W).empty());
    EXPECT_EQ(st.log_dumped, 0);
}

// A drive is due from 90 percent of the cycle on: 0.9 of a 28-day cycle is 25.2 days, so a pull
// exactly that old is made again.
TEST_F(StepTest, ExactlyNinetyPercentOfTheCycleIsDue)
{
    time_t last = clock.now() - (time_t)(0.9 * cycle);  // 25.2 days
    store({{0, 1}, {last, 0}});
    auto msgs = run_step();
    EXPECT_TRUE(has(msgs, "Pulling log for PD 502000A000000ABC"));
    EXPECT_EQ(stored().time[0], clock.now() - 60);
}

// A pull time more than a cycle ahead (a clock that was wrong, a corrupted record) is no pull this
// node made: the drive is due now rather than after that time. One a little ahead is kept.
TEST_F(StepTest, RecordTimeFarInTheFutureIsTreatedAsUnknown)
{
    // INT64_MAX and 40 days ahead, which is beyond a 28-day cycle, count as an unknown time and
    // are pulled now. One hour ahead counts as a recent pull and is not due.
    struct Case {
        time_t last;
        bool due;
        const char *last_line;
    } cases[] = {
        {(time_t)INT64_MAX, true, "Last logged at unknown time"},
        {clock.now() + 40 * 86400, true, "Last logged at unknown time"},
        {clock.now() + 3600, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.last);
        // Each pass overwrites the record, so no case sees the pull of the one before.
        store({{0, 1}, {c.last, 0}});
        auto msgs = run_step();
        EXPECT_EQ(has(msgs, "Pulling log for PD 502000A000000ABC"), c.due);
        if (c.last_line) {
            EXPECT_TRUE(has(msgs, c.last_line));
        }
        if (c.due) {
            EXPECT_EQ(stored().time[0], clock.now() - 60);
        }
    }
}

// A nonzero failed value makes node 1 pull although it is the secondary. The record's second time,
// one day old, becomes the new pull time, while the first, three days old, is kept.
TEST_F(StepTest, FailureFlagsPullAtTheSlotEvenOnTheSecondaryWithoutRemovingTheOldDump)
{
    set_node(1);
    sys.drives[0].failed = 0x4;
    write_system();
    time_t last = clock.now() - 86400;
    store({{0, 1}, {clock.now() - 3 * 86400, last}});
    // old_name is built the way the step names a dump for the time `last`, so finding two dumps
    // afterwards shows the old one was not removed.
    char old_name[128];
    disk_t pd{};
    snprintf(pd.d_vendor_id, sizeof(pd.d_vendor_id), "%s", sys.drives[0].vendor.c_str());
    snprintf(pd.d_serial_num, sizeof(pd.d_serial_num), "%s", sys.drives[0].serial.c_str());
    snprintf(pd.d_devid, sizeof(pd.d_devid), "%s", sys.drives[0].product.c_str());
    get_logdump_fname(&pd, old_name, last);
    std::ofstream(old_name) << "old";
    auto msgs = run_step();
    EXPECT_TRUE(has(msgs, "Pulling log for PD 502000A000000ABC"));
    EXPECT_FALSE(has(msgs, "Not primary node. Skipping"));
    EXPECT_EQ(dumps().size(), 2u);  // the old dump stays
    log_rec_t r = stored();
    EXPECT_EQ(r.time[1], clock.now() - 60);
    EXPECT_EQ(r.time[0], clock.now() - 60 - 3 * 86400);
    // The pull went to the primary path's node.
    EXPECT_NE(trace(W).find("node=0 cdb=3C3C03"), std::string::npos);
}

// Unlike run_step, this refresh does not release the cycle state first. With both owners now other
// nodes, the step logs the change and does not sleep, so the slot passes at once.
TEST_F(StepTest, DriveOwnedByOtherNodesNowIsSkippedWithoutHoldingTheSlot)
{
    run_step();  // builds the list with the drive
    sys.drives[0].primary = 2;
    sys.drives[0].secondary = 3;
    write_system();
    // Refresh keeps the listed drive; the step finds both owners changed.
    auto msgs = log_messages(capture_stdout([&] {
        mcall_free(st.pds);
        st.pds = static_cast<pdscmd_t *>(mcall_alloc(MCPD_SHOW, sizeof(pdscmd_t)));
        pdspec_all(&st.pds->pscmd_spec);
        vlkcall(&st.pds);
        update_pd_list_wuxo(&st.list_head, &st.list_cur, &st.list_tail, &st.num_rem, st.pds->pscmd_disks,
                            (int)st.pds->pscmd_count);
        clock.clear_sleeps();
        process_slot_drive(&st);
    }));
    EXPECT_TRUE(has(msgs, "Primary and secondary both changed for PD 502000A000000ABC"));
    EXPECT_TRUE(clock.sleeps().empty());
}

// An element with no disk record makes the step print only the one message and not sleep at all.
// The cursor is cleared after the call because the element lives on this test's stack and the
// fixture's teardown releases the state.
TEST_F(StepTest, ElementWithoutRecordIsReportedAndNotHeld)
{
    pd_list_elm_t e{};
    e.wwn = W;
    st.list_cur = &e;
    slot_intv = 50;
    auto msgs = log_messages(capture_stdout([&] { process_slot_drive(&st); }));
    st.list_cur = nullptr;
    EXPECT_EQ(msgs, std::vector<std::string>{"No pointers for cur element in pd list.Should not happen."});
    EXPECT_TRUE(clock.sleeps().empty());
}
