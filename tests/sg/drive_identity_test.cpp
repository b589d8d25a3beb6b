// A drive's device is opened once and must name the drive: one replaced at the same /dev/sgN
// number receives nothing meant for the drive that was there.
#include <gtest/gtest.h>

#include "capture.h"
#include "host/host_pieces.h"
#include "sg_env.h"
#include "sim/file_util.h"
#include "vlk_docdb.h"

using namespace wuxo_sg;
using wuxo_e2e::count;

namespace {

const uint64_t OLD = 0x5000C50000000D00ull, NEW = 0x5000C50000000D01ull;

// The new drive holds a snapshot of its own, so any read that reached it would be answered with
// its history.
FakeDrive newcomer()
{
    FakeDrive d = disk(NEW, "SGNEW0", 600 * 1024);
    d.snapshot_held = true;
    return d;
}

TEST_F(FakeNodeTest, DriveReplacedMidPullReceivesNothingOfThePull)
{
    node->add(0, disk(OLD, "SGOLD0", 600 * 1024));
    Quirks hold;
    hold.hold_after_read_at = 0;
    node->set_quirks(0, hold);
    // A day-long cycle: the first slot's pull, then only events.
    auto daemon = start({"-C", "1"});
    ASSERT_TRUE(node->wait_held(0)) << daemon->out() << daemon->err();
    node->replace(0, newcomer());
    std::string arrived_with = node->trace(NEW);
    node->let_go(0);
    // The newcomer's arrival is stamped like any drive's: after that nothing is in flight.
    ASSERT_TRUE(daemon->wait_for(
        [](const std::string &o) {
            return count(o, "WUXO finished on PD 5000C50000000D00") == 1 &&
                   count(o, "ACL event received. pd 5000C50000000D01. disk_present.") == 1 &&
                   count(o, "Number of bytes written") == 1;
        },
        std::chrono::seconds(30)))
        << daemon->out() << daemon->err();
    daemon->kill_now();
    std::string log = daemon->out();

    // The pull failed at the read after the replacement: the old drive's device was gone, or
    // discovery (which the event of its removal may have run first) no longer had the drive. The
    // clear found the drive nowhere on the node.
    const std::string failed = "Error dumping log. Drive: 5000C50000000D00. Message: Error transfering log data: ";
    const std::string clear = "Error clearing error history. Msg: drive 5000C50000000D00 is not seen on this node.";
    EXPECT_EQ(count(log, failed + "/dev/sg0: No such device" + clear) +
                  count(log, failed + "drive 5000C50000000D00 is not seen on this node" + clear),
              1)
        << log;
    // The newcomer received no READ BUFFER: only the stamp of its own arrival.
    std::string trace = node->trace(NEW);
    ASSERT_EQ(trace.rfind(arrived_with, 0), 0u) << trace;
    std::string since = trace.substr(arrived_with.size());
    EXPECT_EQ(count(since, "cdb=3C"), 0) << since;
    EXPECT_EQ(count(since, "cdb=4C0140"), 1) << since;
    // Whatever the old drive's dumps hold is the old drive's history.
    std::string old_history = FakeNode::history(disk(OLD, "", 600 * 1024).desc);
    for (const std::string &name : dumps_of("SGOLD0")) {
        std::string bytes = vlk::sim::read_file(node->dump_dir() + name);
        EXPECT_TRUE(bytes == old_history.substr(0, bytes.size())) << name;
    }
    EXPECT_TRUE(dumps_of("SGNEW0").empty());
}

// Discovery may still place a drive at a number that another drive holds now: the transport asks
// the device for its identity first, and sends the other drive nothing more.
TEST_F(FakeNodeTest, AnotherDriveAtTheNumberGetsNoPathAndNothingMore)
{
    node->add(0, newcomer());
    std::string before = node->trace(NEW);
    vlk::host::LocalDrive stale;
    stale.devnode = "/dev/sg0";
    stale.hctl = "0:0:0:0";
    stale.sg_number = 0;
    stale.wwn = OLD;
    auto seen = std::make_shared<vlk::host::LocalDrives>(
        [&] { return vlk::host::Discovery{{stale}, {}}; });
    vlk::host::SgDrives drives(0, seen);
    disk_t pd{};
    pd.d_wwn = OLD;
    const uint32_t len = 262144;
    auto *dc = static_cast<docdb_t *>(calloc(1, sizeof(docdb_t) + len));
    ASSERT_NE(dc, nullptr);
    dc->dc_hdr.io_cmd = SCCMD_DOCDB;
    dc->dc_hdr.io_len = sizeof(docdb_t) + len;
    dc->dc_buflen = len;
    dc->dc_buftype = DC_BUF_IN;
    const uint8_t read[10] = {0x3C, 0x1C, 0x80, 0, 0, 0, 0x04, 0, 0, 0};
    memcpy(dc->dc_cdb, read, sizeof(read));
    status_t first = TE_PASS, second = TE_PASS;
    std::string err = wuxo_test::capture_stderr([&] {
        first = drives.drive_command(&pd, dc);
        second = drives.drive_command(&pd, dc);
    });
    std::string text = dc->dc_hdr.io_ertxt;
    uint32_t xfered = dc->dc_xferedlen;
    free(dc);
    EXPECT_EQ(first, TE_NOPATH);
    EXPECT_EQ(second, TE_NOPATH);
    EXPECT_EQ(text, "drive 5000C50000000D00 is no longer at /dev/sg0 (drive 5000C50000000D01 answers there)");
    EXPECT_EQ(xfered, 0u);
    EXPECT_EQ(count(err, "vlk: drive 5000C50000000D00 is no longer at /dev/sg0: drive 5000C50000000D01 answers "
                         "there; nothing is sent to it\n"),
              1)
        << err;
    // The device was asked who it is, once; nothing else reached it.
    std::string since = node->trace(NEW).substr(before.size());
    EXPECT_EQ(count(since, "\n"), 1) << since;
    EXPECT_EQ(count(since, "cdb=120183"), 1) << since;
}

}  // namespace
