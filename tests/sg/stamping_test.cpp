// Drive events of a faked Linux node reach the daemon through udev: a drive that appears is
// stamped, one that goes offline is pulled at once and then stamped. sg_logs reads the stamps back.
#include <gtest/gtest.h>

#include <cstring>

#include "sg_env.h"
#include "sim/file_util.h"

using namespace wuxo_sg;
using wuxo_e2e::count;

namespace {

const uint64_t W0 = 0x5000C50000000C00ull, W1 = 0x5000C50000000C01ull;
const char MONITOR_LINE[] = "vlk: drive events from udev queued";


// The daemon with a day-long cycle: after its first slot only events make it act.
class SgStampingTest : public FakeNodeTest {
protected:
    std::unique_ptr<wuxo_e2e::Daemon> daemon;
    void start_watching(const std::string &first_pulled)
    {
        daemon = start({"-C", "1"});
        ASSERT_TRUE(daemon->wait_for(
            [&](const std::string &o) {
                return count(o, "WUXO finished on PD " + first_pulled) >= 1 && count(daemon->err(), MONITOR_LINE) == 1;
            },
            std::chrono::seconds(30)))
            << daemon->out() << daemon->err();
    }
    bool logged(const std::string &line, int times = 1, int seconds = 30)
    {
        return daemon->wait_for([&](const std::string &o) { return count(o, line) >= times; },
                                std::chrono::seconds(seconds));
    }
};

TEST_F(SgStampingTest, DriveThatAppearsIsStampedAndSgLogsReadsTheStamp)
{
    node->add(0, disk(W0, "SGSTAMP0", 64 * 1024));
    start_watching("5000C50000000C00");
    FakeDrive in_slot = disk(W1, "SGSTAMP1", 64 * 1024);
    in_slot.enclosure_slot = 7;
    node->add(1, in_slot);
    ASSERT_TRUE(logged("ACL event received. pd 5000C50000000C01. disk_present.")) << daemon->out();
    ASSERT_TRUE(logged("Number of bytes written")) << daemon->out();
    daemon->kill_now();

    // sg_logs reads back, over SG_IO, the page the drive holds: parameters 1000h to 1004h, the record
    // in their 252-byte values.
    auto r = tool({SG_LOGS, "--no_inq", "--raw", "--page=0xf", "/dev/sg1"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string page = node->acl_page(W1);
    EXPECT_TRUE(r.out == page) << r.out.size() << " bytes from sg_logs, " << page.size() << " held";
    ASSERT_EQ(r.out.size(), 4u + 5 * 256);
    std::string content;
    for (int i = 0; i < 5; i++) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(r.out.data()) + 4 + 256 * i;
        EXPECT_EQ(p[0], 0x10);
        EXPECT_EQ(p[1], i);
        EXPECT_EQ(p[2], 0x83);
        EXPECT_EQ(p[3], 0xFC);
        content.append(reinterpret_cast<const char *>(p + 4), 252);
    }
    content.resize(strlen(content.c_str()));
    EXPECT_EQ(content.rfind("SystemModel:VS-200\tTimeStamp:", 0), 0u) << content;
    for (const char *item : {"\tChangeCause:disk_present\t", "\tSystemPN:sgnode\t", "\tSystemID:42\t",
                             "\tSystemSN:SG000042\t", "\tCageNum:0\tMagNum:0\tSlotNum:7\t",
                             "\tDriveWWN:5000C50000000C01\t", "\tDriveBrFW:KB03\t", "\tCageFW:E102/E102\t",
                             "\tVlkRev:4.2.0.1\t"})
        EXPECT_NE(content.find(item), std::string::npos) << item << " in " << content;
    // The drive lists the page among those it supports.
    auto listed = tool({SG_LOGS, "--no_inq", "--list", "/dev/sg1"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("0x0f"), std::string::npos) << listed.out;
    // The drive on the node from the start was not stamped.
    EXPECT_TRUE(node->acl_page(W0).empty());
}

TEST_F(SgStampingTest, OfflineDriveIsPulledAtOnceThenStamped)
{
    node->add(0, disk(W0, "SGSTAMP0", 600 * 1024));
    start_watching("5000C50000000C00");
    node->set_state(0, "offline");
    ASSERT_TRUE(logged("ACL event received. pd 5000C50000000C00. valid->invalid(drive_failure).")) << daemon->out();
    ASSERT_TRUE(logged("Number of bytes written")) << daemon->out();
    daemon->kill_now();
    std::string log = daemon->out();
    // The second pull, the immediate one, comes before the stamp.
    size_t second_pull = log.find("WUXO started on pd 5000C50000000C00", log.find("WUXO finished on PD"));
    ASSERT_NE(second_pull, std::string::npos) << log;
    EXPECT_LT(second_pull, log.find("ACL event received. pd 5000C50000000C00"));
    EXPECT_EQ(count(log, "Error dumping log."), 0) << log;
    std::string trace = node->trace(W0);
    EXPECT_EQ(count(trace, "cdb=3C3C03"), 2) << trace;
    EXPECT_EQ(count(trace, "cdb=4C0140"), 1) << trace;
    EXPECT_GT(trace.rfind("cdb=4C0140"), trace.rfind("cdb=3C1CFF")) << trace;
    // The dump of the immediate pull replaced the first one.
    auto names = dumps_of("SGSTAMP0");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(vlk::sim::read_file(node->dump_dir() + names[0]) == FakeNode::history(disk(W0, "", 600 * 1024).desc));
    EXPECT_NE(node->acl_page(W0).find("ChangeCause:valid->invalid(drive_failure)\t"), std::string::npos);
}

TEST_F(SgStampingTest, DriveThatGoesAwayLeavesNothingToPullOrStamp)
{
    node->add(0, disk(W0, "SGSTAMP0", 64 * 1024));
    node->add(1, disk(W1, "SGSTAMP1", 64 * 1024));
    start_watching("5000C50000000C00");
    std::string before = node->trace(W1);
    size_t log_from = daemon->out().size();
    node->remove(1);
    ASSERT_TRUE(daemon->wait_for(
        [&](const std::string &) {
            return count(daemon->err(), "vlk: drive 5000C50000000C01 (/dev/sg1) went away: change to invalid queued") == 1;
        },
        std::chrono::seconds(30)))
        << daemon->err();
    // Events are handled in order: once the next drive's arrival is stamped, the change was handled.
    node->add(2, disk(0x5000C50000000C02ull, "SGSTAMP2", 64 * 1024));
    ASSERT_TRUE(logged("ACL event received. pd 5000C50000000C02. disk_present.")) << daemon->out();
    daemon->kill_now();
    EXPECT_EQ(count(daemon->out().substr(log_from), "5000C50000000C01"), 0) << daemon->out();
    EXPECT_EQ(node->trace(W1), before);
}

// Many drives accept Application Client parameter codes only up to 003Fh; the daemon still
// writes 1000h on, and logs the drive's refusal after its one retry.
TEST_F(SgStampingTest, DriveRefusingTheParameterCodesIsReported)
{
    node->add(0, disk(W0, "SGSTAMP0", 64 * 1024));
    start_watching("5000C50000000C00");
    FakeDrive strict = disk(W1, "SGSTRICT", 64 * 1024);
    strict.desc.acl_max = 0x3F;
    node->add(1, strict);
    ASSERT_TRUE(logged("Error writing ACL page. Drive: 5000C50000000C01. Message: Check Condition Illegal Request: "
                       "Invalid field in parameter list (sense 05/26/00)",
                       1, 45))
        << daemon->out();
    daemon->kill_now();
    std::string trace = node->trace(W1);
    EXPECT_EQ(count(trace, "cdb=4C0140"), 2) << trace;
    EXPECT_EQ(count(trace, "result=CHECK 05/26/00"), 2) << trace;
    EXPECT_EQ(count(daemon->out(), "Number of bytes written"), 0);
    std::string sent = node->last_data_out(1);
    ASSERT_GE(sent.size(), 8u);
    EXPECT_EQ((uint8_t)sent[4], 0x10);
    EXPECT_EQ((uint8_t)sent[5], 0x00);
    EXPECT_TRUE(node->acl_page(W1).empty());
}

}  // namespace
