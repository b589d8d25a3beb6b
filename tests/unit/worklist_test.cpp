// Work-list refresh: order and cursor kept, vanished drives dropped, new ones appended.
#include <gtest/gtest.h>

#include <algorithm>

#include <vector>

#include "capture.h"
#include "core/settings.h"
#include "core/worklist.h"
#include "sim/sim_pieces.h"
#include "sim_fixture.h"

using namespace wuxo_test;

class WorkListTest : public SimTest {
protected:
    // Disk records: eligible drives of node 0 unless changed.
    std::vector<disk_t> recs;
    disk_t &rec(uint64_t wwn)
    {
        disk_t d{};
        d.d_wwn = wwn;
        d.d_id = (vlk_u32)recs.size();
        snprintf(d.d_devid, sizeof(d.d_devid), "VX1000SAS12G0A01");
        snprintf(d.d_prod_rev_level, sizeof(d.d_prod_rev_level), "KB03");
        d.d_port[0] = port_t{1, 0, true};
        d.d_port[1] = port_t{2, 1, true};
        recs.push_back(d);
        return recs.back();
    }
    pd_list_elm_t *head = nullptr, *cur = nullptr, *tail = nullptr;
    int nrem = -1;
    std::string refresh()
    {
        return capture_stdout(
            [&] { update_pd_list_wuxo(&head, &cur, &tail, &nrem, recs.data(), (int)recs.size()); });
    }
    std::vector<vlk_u64> order()
    {
        std::vector<vlk_u64> out;
        for (pd_list_elm_t *e = head; e; e = pd_next(e)) {
            out.push_back(e->wwn);
            if (pd_next(e)) {
                EXPECT_EQ(pd_elm(e->elm.next->prev), e);
            }
        }
        if (head) {
            EXPECT_EQ(head->elm.prev, nullptr);
        }
        if (tail) {
            EXPECT_EQ(tail->elm.next, nullptr);
        }
        return out;
    }
    void TearDown() override
    {
        empty_pd_list(head);
        SimTest::TearDown();
    }
};

TEST_F(WorkListTest, FirstRefreshAddsEligibleDrivesInIndexOrder)
{
    rec(0xA0);
    rec(0xA1).d_port[0].p_node = 2;  // owned by nodes 2 and 1
    rec(0xA2);
    rec(0xA3).d_id = 0xFFFFFFFE;
    snprintf(rec(0xA4).d_devid, 17, "ZQ2000SATA6G0A01");
    rec(0xA5).d_port[0].p_node = 1;  // secondary node 0
    recs[5].d_port[1].p_node = 0;
    std::string out = refresh();
    EXPECT_EQ(order(), (std::vector<vlk_u64>{0xA0, 0xA2, 0xA5}));
    EXPECT_EQ(cur, head);
    EXPECT_EQ(tail->wwn, 0xA5u);
    EXPECT_EQ(tail->pd, &recs[5]);
    EXPECT_EQ(nrem, 3);
    auto msgs = log_messages(out);
    std::vector<std::string> adds;
    for (auto &m : msgs)
        if (m.rfind("Adding PD", 0) == 0)
            adds.push_back(m);
    EXPECT_EQ(adds, (std::vector<std::string>{"Adding PD 00000000000000A0", "Adding PD 00000000000000A2",
                                              "Adding PD 00000000000000A5"}));
}

TEST_F(WorkListTest, CursorOnARemovedElementMovesToTheNext)
{
    rec(0xB0);
    rec(0xB1);
    rec(0xB2);
    refresh();
    cur = pd_next(cur);  // the slot loop advanced to the second
    recs.erase(recs.begin() + 1);
    std::string out = refresh();
    EXPECT_EQ(count_lines_containing(out, "Removing PD 00000000000000B1"), 1);
    EXPECT_EQ(order(), (std::vector<vlk_u64>{0xB0, 0xB2}));
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(cur->wwn, 0xB2u);
    EXPECT_EQ(nrem, 1);
}

TEST_F(WorkListTest, CursorOnRemovedLastElementTakesANewDrive)
{
    rec(0xC0);
    rec(0xC1);
    refresh();
    cur = pd_next(cur);
    recs.pop_back();
    refresh();
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(nrem, 0);
    EXPECT_EQ(tail->wwn, 0xC0u);

    // The cursor on the last element again, that drive gone and a new one in the same refresh.
    rec(0xC1);
    refresh();
    cur = tail;
    recs.pop_back();
    rec(0xC2);
    refresh();
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(cur->wwn, 0xC2u);
    EXPECT_EQ(nrem, 1);
    EXPECT_EQ(order(), (std::vector<vlk_u64>{0xC0, 0xC2}));
}

TEST_F(WorkListTest, MovedAndChangedRecordsKeepTheirPlaceAndRepointed)
{
    rec(0xD0);
    rec(0xD1);
    refresh();
    recs.clear();
    rec(0xD1).d_port[0].p_node = 3;  // now other nodes' drive
    recs[0].d_port[1].p_node = 4;
    rec(0xD0).d_id = 0xFFFFFFFE;      // now invalid
    refresh();
    EXPECT_EQ(order(), (std::vector<vlk_u64>{0xD0, 0xD1}));
    EXPECT_EQ(head->pd, &recs[1]);
    EXPECT_EQ(tail->pd, &recs[0]);
    EXPECT_EQ(nrem, 2);
}

TEST_F(WorkListTest, DriveThatVanishesAndReturnsIsAppendedAgain)
{
    rec(0xE0);
    rec(0xE1);
    refresh();
    cur = pd_next(cur);  // E0 had its slot
    std::vector<disk_t> all = recs;
    recs.erase(recs.begin());
    refresh();
    recs = all;
    std::string out = refresh();
    EXPECT_EQ(count_lines_containing(out, "Adding PD 00000000000000E0"), 1);
    EXPECT_EQ(order(), (std::vector<vlk_u64>{0xE1, 0xE0}));
    EXPECT_EQ(nrem, 2);
}

TEST_F(WorkListTest, RefreshWithoutRecordsEmptiesTheList)
{
    rec(0xF0);
    rec(0xF1);
    refresh();
    recs.clear();
    std::string out = capture_stdout([&] { update_pd_list_wuxo(&head, &cur, &tail, &nrem, nullptr, 0); });
    EXPECT_EQ(count_lines_containing(out, "Removing PD"), 2);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(tail, nullptr);
    EXPECT_EQ(nrem, 0);
    empty_pd_list(nullptr);
}

TEST_F(WorkListTest, FindTakesTheFirstRecordOfAWwn)
{
    EXPECT_EQ(find_disk_wwn_wuxo(0x1, nullptr, 0, nullptr), nullptr);
    rec(0x10);
    rec(0x11);
    rec(0x11);
    int flags[3] = {0, 0, 0};
    EXPECT_EQ(find_disk_wwn_wuxo(0x11, recs.data(), 3, flags), &recs[1]);
    EXPECT_EQ(flags[1], 1);
    EXPECT_EQ(flags[2], 0);
    EXPECT_EQ(find_disk_wwn_wuxo(0x99, recs.data(), 3, flags), nullptr);
    // The refresh matches every element of a WWN to that same first record, so the duplicate
    // record is never flagged and is appended again, as a front-to-back search would have it.
    refresh();
    EXPECT_EQ(order(), (std::vector<vlk_u64>{0x10, 0x11, 0x11}));
    refresh();
    EXPECT_EQ(order(), (std::vector<vlk_u64>{0x10, 0x11, 0x11, 0x11}));
    EXPECT_EQ(pd_next(head)->pd, &recs[1]);
    EXPECT_EQ(pd_next(pd_next(head))->pd, &recs[1]);
    EXPECT_EQ(tail->pd, &recs[2]);
}

// The refresh keeps its WWN index from one slot to the next and makes it again only when the
// records' WWNs changed: after every kind of change each element that was already listed must point
// at the first record of its WWN in the newest result, as a search from the front finds it (an
// element appended by the refresh points at the record it was made from).
TEST_F(WorkListTest, KeptIndexFollowsEveryChangeOfTheRecords)
{
    const std::vector<std::vector<uint64_t>> results = {
        {0xA0, 0xA1, 0xA2},
        {0xA0, 0xA1, 0xA2},        // unchanged: the index is kept
        {0xA2, 0xA0, 0xA1},        // same drives, other places
        {0xA2, 0xA0, 0xA3},        // same count, one drive replaced
        {0xA3, 0xA3, 0xA0, 0xA2},  // a WWN twice
        {0xA0, 0xA2, 0xA3, 0xA3},
    };
    for (size_t r = 0; r < results.size(); r++) {
        recs.clear();
        for (uint64_t w : results[r])
            rec(w);
        std::vector<pd_list_elm_t *> listed;
        for (pd_list_elm_t *e = head; e; e = pd_next(e))
            listed.push_back(e);
        refresh();
        for (pd_list_elm_t *e = head; e; e = pd_next(e)) {
            ASSERT_NE(e->pd, nullptr) << "result " << r;
            EXPECT_EQ(e->pd->d_wwn, e->wwn) << "result " << r;
            if (std::find(listed.begin(), listed.end(), e) != listed.end()) {
                EXPECT_EQ(e->pd, find_disk_wwn_wuxo(e->wwn, recs.data(), (int)recs.size(), nullptr))
                    << "result " << r << " drive " << std::hex << e->wwn;
            }
        }
    }
    EXPECT_EQ(order(), (std::vector<vlk_u64>{0xA0, 0xA2, 0xA3, 0xA3, 0xA3}));
}
