// One drive handled by both threads at once, and one record written by two nodes at once.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform.h"
#include "capture.h"
#include "core/cycle.h"
#include "core/settings.h"
#include "record/prtable.h"
#include "sim_fixture.h"
#include "stamp/events.h"

using namespace wuxo_test;

class ConcurrencyTest : public SimTest {};

// The slot's pull and an immediate pull of the same drive must not interleave on the drive: both
// go through this node's one nexus, and a clear in the middle of the other's reads breaks it.
TEST_F(ConcurrencyTest, PullsOfOneDriveFromBothThreadsDoNotOverlap)
{
    const uint64_t W = 0x502000A000000001;
    auto &d = add_drive(W, 0, 1);
    d.history = 3 * 262144 + 100;
    d.failed = 1;  // pulled at every slot
    write_system();
    cycle_state_t st;
    evt_dskstc_t e{};
    e.dskstc_hdr.type = EVT_DISK_STATE_CHANGE;
    e.dskstc_hdr.total_len = sizeof(e);
    e.dskstc_wwn = W;
    e.dskstc_oldstate = PDS_VALID;
    e.dskstc_newstate = PDS_INVALID;
    capture_stdout([&] {
        st.pds = static_cast<pdscmd_t *>(mcall_alloc(MCPD_SHOW, sizeof(pdscmd_t)));
        pdspec_all(&st.pds->pscmd_spec);
        vlkcall(&st.pds);
        update_pd_list_wuxo(&st.list_head, &st.list_cur, &st.list_tail, &st.num_rem, st.pds->pscmd_disks,
                            (int)st.pds->pscmd_count);
        slot_intv = 0;
        for (int round = 0; round < 15; round++) {
            std::thread events([&] { process_acl_event(&e.dskstc_hdr); });
            st.slot_start = vlk_time();
            process_slot_drive(&st);
            events.join();
        }
    });
    release_cycle_state(&st);
    std::string t = trace(W);
    EXPECT_EQ(count_lines_containing(t, "cdb=3C3C03"), 30);
    EXPECT_EQ(count_lines_containing(t, "CHECK"), 0) << t;
}

// Node 0 and node 1 store their pulls of one drive at the same moments: both pairs survive.
TEST_F(ConcurrencyTest, TwoNodesUpdatingOneRecordBothKeepTheirPair)
{
    const char *K = "502000A000000001";
    disk_t pd{};
    pd.d_port[0] = port_t{1, 0, true};
    pd.d_port[1] = port_t{2, 1, true};
    log_rec_t start{{0, 1}, {0, 0}};
    capture_stdout([&] { set_pr_table_entry_wuxo(K, &start, sizeof(start)); });
    const int rounds = 60;
    pid_t child = fork();
    if (child == 0) {
        vlk::reset_platform();
        mynode = 1;
        log_level = 0;
        for (int i = 1; i <= rounds; i++) {
            log_rec_t copy{{0, 1}, {0, 0}};  // a stale copy, as read before the other node's write
            update_pr(&copy, sizeof(copy), K, &pd, 2000 + i);
        }
        _exit(0);
    }
    mynode = 0;
    log_level = 0;
    for (int i = 1; i <= rounds; i++) {
        log_rec_t copy{{0, 1}, {0, 0}};
        update_pr(&copy, sizeof(copy), K, &pd, 1000 + i);
    }
    int status;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    log_rec_t stored{};
    vlk_u32 len = sizeof(stored);
    capture_stdout([&] { read_pr_table_wuxo(K, &stored, &len); });
    EXPECT_EQ(stored.time[0], 1000 + rounds);
    EXPECT_EQ(stored.time[1], 2000 + rounds);
}
