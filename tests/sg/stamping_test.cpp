// Drive events of a faked Linux node reach the daemon through udev: a drive that appears is
// stamped, one that goes offline (which the kernel tells no one) is pulled at once and then
// stamped, and stamped again when it runs again. sg_logs reads the stamps back. An event the queue
// cannot take is tried again until it is queued, once.
#include <gtest/gtest.h>

#include <cstring>

#include "sg_env.h"
#include "sim/file_util.h"
#include "sim_fixture.h"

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

// The state changes without a uevent, as the kernel's do: the monitor's reading of the states finds it.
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
    EXPECT_EQ(count(daemon->err(), "vlk: drive 5000C50000000C00 (0:0:0:0) is offline: change to invalid queued"), 1)
        << daemon->err();
}

TEST_F(SgStampingTest, DriveRunningAgainIsStamped)
{
    node->add(0, disk(W0, "SGSTAMP0", 64 * 1024));
    start_watching("5000C50000000C00");
    node->set_state(0, "offline");
    ASSERT_TRUE(logged("ACL event received. pd 5000C50000000C00. valid->invalid(drive_failure).")) << daemon->out();
    node->set_state(0, "running");
    ASSERT_TRUE(logged("ACL event received. pd 5000C50000000C00. invalid->valid(none).")) << daemon->out();
    ASSERT_TRUE(logged("Number of bytes written", 2)) << daemon->out();
    daemon->kill_now();
    EXPECT_NE(node->acl_page(W0).find("ChangeCause:invalid->valid(none)\t"), std::string::npos);
    EXPECT_EQ(count(daemon->err(), "vlk: drive 5000C50000000C00 (0:0:0:0) is running again: change to valid queued"), 1)
        << daemon->err();
    // One event each way, however often the states were read.
    EXPECT_EQ(count(daemon->out(), "ACL event received."), 2) << daemon->out();
}

// The queue fails the first attempt, then queues the event twice without answering: the monitor
// tries again after each and the event is queued once, the daemon running on.
TEST_F(SgStampingTest, EventTheQueueFailsIsQueuedOnceOnARetry)
{
    vlk::sim::write_file_atomic(node->dir + "/faults.conf", "fault op=evt:post times=1\n"
                                                            "fault op=evt:post-unanswered times=2\n");
    node->add(0, disk(W0, "SGSTAMP0", 64 * 1024));
    start_watching("5000C50000000C00");
    node->add(1, disk(W1, "SGSTAMP1", 64 * 1024));
    const std::string what = "vlk: drive 5000C50000000C01 (/dev/sg1) appeared: present event";
    ASSERT_TRUE(daemon->wait_for([&](const std::string &) { return count(daemon->err(), what + " queued\n") == 1; },
                                 std::chrono::seconds(30)))
        << daemon->err();
    ASSERT_TRUE(logged("ACL event received. pd 5000C50000000C01. disk_present.")) << daemon->out();
    ASSERT_TRUE(logged("Number of bytes written")) << daemon->out();
    // Every event queued has been handled once the queue is empty.
    std::string queue = node->dir + "/events/8";
    ASSERT_TRUE(daemon->wait_for(
        [&](const std::string &) {
            for (const std::string &name : wuxo_test::list_dir(queue))
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".evt") == 0)
                    return false;
            return true;
        },
        std::chrono::seconds(30)));
    EXPECT_TRUE(daemon->running());
    daemon->kill_now();
    std::string err = daemon->err();
    EXPECT_EQ(count(err, what + " not queued (attempt 1): the event queue does not answer; the event was not queued; "
                             "trying again in 1 s\n"),
              1)
        << err;
    EXPECT_EQ(count(err, what + " not queued (attempt 2): the event queue gave no answer: event "), 1) << err;
    EXPECT_EQ(count(err, "; trying again in 2 s\n"), 1) << err;
    EXPECT_EQ(count(err, what + " not queued (attempt 3): "), 1) << err;
    EXPECT_EQ(count(err, "; trying again in 4 s\n"), 1) << err;
    EXPECT_EQ(count(err, "terminate called"), 0) << err;
    EXPECT_EQ(count(daemon->out(), "ACL event received. pd 5000C50000000C01. disk_present."), 1) << daemon->out();
    EXPECT_EQ(count(node->trace(W1), "cdb=4C0140"), 1) << node->trace(W1);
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
