// A one-drive system whose drive is made the slot's drive, as the cycle does, for the per-drive step.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture.h"
#include "collect/dumpfile.h"
#include "core/cycle.h"
#include "core/settings.h"
#include "record/prtable.h"
#include "sim_fixture.h"
#include "vlk_cxx.h"
#include "vlk_pr.h"
#include "sim/sim_pieces.h"

namespace wuxo_test {

class StepTest : public SimTest {
protected:
    const uint64_t W = 0x502000A000000ABCull;
    const char *K = "502000A000000ABC";
    cycle_state_t st;

    void SetUp() override
    {
        SimTest::SetUp();
        add_drive(W, 0, 1).history = 8192;
        write_system();
    }
    void TearDown() override
    {
        release_cycle_state(&st);
        SimTest::TearDown();
    }
    // Makes the drive the slot's drive, as the cycle does, and runs the step.
    std::vector<std::string> run_step(double interval = 60)
    {
        return log_messages(capture_stdout([&] {
            release_cycle_state(&st);
            st.pds = static_cast<pdscmd_t *>(mcall_alloc(MCPD_SHOW, sizeof(pdscmd_t)));
            pdspec_all(&st.pds->pscmd_spec);
            ASSERT_EQ(vlkcall(&st.pds), 0);
            update_pd_list_wuxo(&st.list_head, &st.list_cur, &st.list_tail, &st.num_rem, st.pds->pscmd_disks,
                                (int)st.pds->pscmd_count);
            st.slot_start = vlk_time();
            slot_intv = interval;
            clock.clear_sleeps();
            process_slot_drive(&st);
        }));
    }
    void store(log_rec_t rec) { ASSERT_EQ(set_pr_table_entry_wuxo(K, &rec, sizeof(rec)), 0); }
    log_rec_t stored()
    {
        log_rec_t rec{{-9, -9}, {0, 0}};
        vlk_u32 len = sizeof(rec);
        EXPECT_EQ(read_pr_table_wuxo(K, &rec, &len), 0);
        return rec;
    }
    // The name of this node's dump of the drive pulled at `t`, without the directory.
    std::string name_at(time_t t)
    {
        disk_t pd{};
        vlk::sim::fill_disk_record(sys.drives[0], &pd);
        char fname[128];
        get_logdump_fname(&pd, fname, t);
        return std::string(fname).substr(dump_dir.size());
    }
    // The drive's stored value as raw bytes, and storing raw bytes as its value.
    std::string stored_raw()
    {
        char buf[64] = {0};
        vlk_u32 len = sizeof(buf);
        in_transaction([&](pr_transid t, pr_tableid id) { EXPECT_EQ(pr_read_value(K, 16, buf, &len, t, id), 0); });
        return std::string(buf, len);
    }
    void store_raw(const std::string &value)
    {
        in_transaction([&](pr_transid t, pr_tableid id) {
            EXPECT_EQ(pr_set_entry(K, 16, value.data(), (vlk_u32)value.size(), t, id), 0);
        });
    }
    template <class Body>
    void in_transaction(Body body)
    {
        pr_tableid id;
        pr_transid t;
        ASSERT_EQ(pr_lookup_table("wuxo", PRFLG_CREATE | PRFLG_REPLICATE, &id), 0);
        ASSERT_EQ(pr_start_trans_retry(&id, 1, PR_MODE_RW, &t, 1, 0), 0);
        body(t, id);
        EXPECT_EQ(pr_commit_trans(t), 0);
        EXPECT_EQ(pr_release_table(id), 0);
    }
    static bool has(const std::vector<std::string> &m, const std::string &line)
    {
        return std::find(m.begin(), m.end(), line) != m.end();
    }
};

}  // namespace wuxo_test
