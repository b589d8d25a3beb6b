// Drive events of a node whose disks the real kernel runs, as udev and sysfs tell them: a drive
// that appears is stamped and sg_logs reads the stamp back through the kernel; a drive that
// refuses the parameter codes is reported; a drive that goes away, one the kernel takes offline
// (no uevent for that), and one replaced by another drive at the same LUN.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "kernel_env.h"
#include "sim/description.h"
#include "sim_fixture.h"

using namespace wuxo_kernel;
using wuxo_e2e::count;

namespace {

const uint64_t W0 = 0x5000C50000003C00ull, W1 = 0x5000C50000003C01ull, W2 = 0x5000C50000003C02ull;
const char MONITOR_LINE[] = "vlk: drive events from udev queued";
const uint8_t OP_LOG_SELECT = 0x4C;

std::string wwn(uint64_t w) { return vlk::sim::wwn_text(w); }

// The record of an Application Client page: the 252-byte values of its parameters, up to the end
// of the text.
std::string page_content(const std::string &page)
{
    std::string content;
    for (size_t pos = 4; pos + 256 <= page.size(); pos += 256)
        content.append(page, pos + 4, 252);
    content.resize(strlen(content.c_str()));
    return content;
}

class KernelEventTest : public KernelNodeTest {
protected:
    std::unique_ptr<wuxo_e2e::Daemon> daemon;
    // The daemon with drive W0 on the node, once it pulled W0 and listens to udev.
    void start_watching(const std::vector<std::string> &args = {"-C", "1"})
    {
        node->add(0, disk(W0, "KVEVT0", 64 * 1024));
        daemon = start(args);
        ASSERT_TRUE(daemon->wait_for(
            [&](const std::string &o) {
                return count(o, "WUXO finished on PD " + wwn(W0)) >= 1 && count(daemon->err(), MONITOR_LINE) == 1;
            },
            std::chrono::seconds(60)))
            << daemon->out() << daemon->err();
    }
    bool logged(const std::string &line, int seconds = 60)
    {
        return daemon->wait_for([&](const std::string &o) { return count(o, line) >= 1; },
                                std::chrono::seconds(seconds));
    }
    bool said(const std::string &line, int seconds = 60)
    {
        return daemon->wait_for([&](const std::string &) { return count(daemon->err(), line) >= 1; },
                                std::chrono::seconds(seconds));
    }
};

TEST_F(KernelEventTest, DriveThatAppearsIsStampedAndSgLogsReadsTheStamp)
{
    start_watching();
    std::string sg = node->add(1, disk(W1, "KVEVT1", 64 * 1024));
    ASSERT_TRUE(said("vlk: drive " + wwn(W1) + " (" + sg + ") appeared: present event queued")) << daemon->err();
    ASSERT_TRUE(logged("ACL event received. pd " + wwn(W1) + ". disk_present.")) << daemon->out();
    ASSERT_TRUE(logged("Number of bytes written")) << daemon->out();
    daemon->kill_now();
    EXPECT_EQ(count(daemon->out(), "Error writing ACL page"), 0) << daemon->out();

    // sg_logs reads back, through the kernel's SCSI generic driver, the page the drive holds:
    // parameters 1000h on, control 83h, length FCh, the record in their values.
    auto r = tool({SG_LOGS, "--no_inq", "--raw", "--page=0xf", sg});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string page = node->acl_page(W1);
    ASSERT_FALSE(page.empty());
    EXPECT_TRUE(r.out == page) << r.out.size() << " bytes from sg_logs, " << page.size() << " held";
    ASSERT_GE(r.out.size(), 4u + 256);
    ASSERT_EQ((r.out.size() - 4) % 256, 0u);
    for (size_t i = 0; 4 + 256 * i < r.out.size(); i++) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(r.out.data()) + 4 + 256 * i;
        EXPECT_EQ(p[0], 0x10);
        EXPECT_EQ(p[1], i);
        EXPECT_EQ(p[2], 0x83);
        EXPECT_EQ(p[3], 0xFC);
    }
    std::string content = page_content(r.out);
    EXPECT_EQ(content.rfind("SystemModel:", 0), 0u) << content;
    for (const std::string &item : std::vector<std::string>{"\tChangeCause:disk_present\t", "\tSystemPN:kvmnode\t", "\tSystemID:42\t",
                                   "\tSystemSN:KV000042\t", "\tDriveWWN:" + wwn(W1) + "\t", "\tDriveBrFW:KB03\t",
                                   "\tVlkRev:4.2.0.1\t"})
        EXPECT_NE(content.find(item), std::string::npos) << item << " in " << content;
    // The drive that was there from the start was not stamped.
    EXPECT_TRUE(node->acl_page(W0).empty());
}

// Many drives take Application Client parameter codes up to 003Fh only: the daemon writes 1000h
// on, and logs the drive's refusal after its one retry.
TEST_F(KernelEventTest, DriveRefusingTheParameterCodesIsReported)
{
    start_watching();
    vlk::sim::DriveDesc strict = disk(W1, "KVSTRICT", 64 * 1024);
    strict.acl_max = 0x3F;
    node->add(1, strict);
    ASSERT_TRUE(logged("Error writing ACL page. Drive: " + wwn(W1) +
                           ". Message: Check Condition Illegal Request: Invalid field in parameter list (sense 05/26/00)",
                       90))
        << daemon->out();
    daemon->kill_now();
    std::string trace = node->trace(W1);
    EXPECT_EQ(count(trace, "cdb=4C0140"), 2) << trace;
    EXPECT_EQ(count(trace, "result=CHECK 05/26/00"), 2) << trace;
    EXPECT_EQ(count(daemon->out(), "Number of bytes written"), 0);
    auto sent = node->log_selects(W1);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], sent[1]);
    ASSERT_GE(sent[0].size(), 8u);
    EXPECT_EQ((uint8_t)sent[0][4], 0x10);
    EXPECT_EQ((uint8_t)sent[0][5], 0x00);
    EXPECT_TRUE(node->acl_page(W1).empty());
}

TEST_F(KernelEventTest, DriveThatGoesAwayLeavesNothingToPullOrStamp)
{
    start_watching();
    std::string sg = node->add(1, disk(W1, "KVEVT1", 64 * 1024));
    ASSERT_TRUE(logged("ACL event received. pd " + wwn(W1) + ". disk_present.")) << daemon->out();
    ASSERT_TRUE(logged("Number of bytes written")) << daemon->out();
    std::string before = node->trace(W1);
    size_t log_from = daemon->out().size();
    node->remove(1);
    ASSERT_TRUE(said("vlk: drive " + wwn(W1) + " (" + sg + ") went away: change to invalid queued")) << daemon->err();
    // Events are handled in order: once the next drive's arrival is stamped, the change was.
    node->add(2, disk(W2, "KVEVT2", 64 * 1024));
    ASSERT_TRUE(logged("ACL event received. pd " + wwn(W2) + ". disk_present.")) << daemon->out();
    ASSERT_TRUE(daemon->wait_for([](const std::string &o) { return count(o, "Number of bytes written") >= 2; },
                                 std::chrono::seconds(60)))
        << daemon->out();
    daemon->kill_now();
    EXPECT_EQ(count(daemon->out().substr(log_from), wwn(W1)), 0) << daemon->out();
    EXPECT_EQ(node->trace(W1), before);
}

// The kernel sends no uevent when a disk's device/state goes offline; the daemon sees it all the
// same, and queues the state change. An offline disk takes no commands: the event's immediate pull
// and its stamp fail, and nothing reaches the drive.
TEST_F(KernelEventTest, DiskSetOfflineIsSeenWithoutAUevent)
{
    start_watching({"-C", CYCLE_12S});
    std::string sg = node->sg_device(0);
    std::string before = node->trace(W0);
    {
        // The kernel takes a state only with its newline.
        std::ofstream state(node->scsi_device(0) + "/state");
        state << "offline\n" << std::flush;
        ASSERT_TRUE(state.good()) << "cannot set " << node->scsi_device(0) << " offline";
    }
    ASSERT_TRUE(said("is offline: change to invalid queued", 60)) << daemon->err();
    ASSERT_TRUE(logged("ACL event received. pd " + wwn(W0) + ". valid->invalid(drive_failure).")) << daemon->out();
    // The kernel refuses the pull at once and the stamp after its retry: no such device or address.
    std::string refused = sg + ": No such device or address";
    ASSERT_TRUE(logged("Error writing ACL page. Drive: " + wwn(W0) + ". Message: " + refused, 60)) << daemon->out();
    daemon->kill_now();
    EXPECT_GE(count(daemon->out(), "Error dumping log. Drive: " + wwn(W0) +
                                       ". Message: Error creating new error history snapshot. Msg: " + refused + "."),
              1)
        << daemon->out();
    EXPECT_EQ(node->trace(W0), before) << "an offline disk received commands";
}

// Whether the process has `path` open.
bool holds_open(pid_t pid, const std::string &path)
{
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string &fd : wuxo_test::list_dir(fds)) {
        char target[256];
        ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof(target) - 1);
        if (n > 0 && std::string(target, (size_t)n) == path)
            return true;
    }
    return false;
}

// Drive W1 is swapped for W2 at the same LUN while the daemon waits to send W1's stamp again
// (10 s after W1 refused it): the kernel gives W2 the SCSI generic number W1 had unless someone
// still holds W1's device open (a daemon that keeps it open sees W2 at the next number). Nothing
// meant for W1 may reach W2.
TEST_F(KernelEventTest, DriveReplacedAtTheSameLunGetsNothingOfTheOldOne)
{
    start_watching();
    std::mutex m;
    std::condition_variable cv;
    bool refused = false;
    Faults refuse_once;
    refuse_once.refused_log_selects = 1;
    refuse_once.before_answer = [&](const uint8_t *cdb) {
        std::lock_guard<std::mutex> g(m);
        if (cdb[0] == OP_LOG_SELECT && !refused) {
            refused = true;
            cv.notify_all();
        }
    };
    node->add(1, disk(W1, "KVOLD1", 64 * 1024), refuse_once);
    std::string old_sg = node->sg_device(1);
    {
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return refused; })) << daemon->out();
    }
    auto refused_at = std::chrono::steady_clock::now();
    // The daemon is in its pause before the second attempt (or on its way there) once it let go of
    // the device; a daemon that keeps it open for the whole write is stopped all the same. Stopped,
    // it sends nothing until W2 is in place, and it is woken when its pause is over: the second
    // attempt is due at once, before the daemon hears of the change from udev or its own reading
    // of the drives.
    for (int i = 0; i < 50 && holds_open(daemon->pid(), old_sg); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    daemon->pause();
    node->remove(1);
    std::string new_sg = node->add(1, disk(W2, "KVNEW2", 64 * 1024));
    SCOPED_TRACE("W1 was " + old_sg + ", W2 is " + new_sg);
    std::this_thread::sleep_until(refused_at + std::chrono::seconds(11));
    daemon->resume();
    // W2's own arrival is stamped after W1's second attempt, which must find W1 gone.
    std::string w2_event = "ACL event received. pd " + wwn(W2) + ". disk_present.";
    ASSERT_TRUE(daemon->wait_for(
        [&](const std::string &o) {
            size_t at = o.find(w2_event);
            return at != std::string::npos && (o.find("Number of bytes written", at) != std::string::npos ||
                                               o.find("Error writing ACL page", at) != std::string::npos);
        },
        std::chrono::seconds(90)))
        << daemon->out();
    daemon->kill_now();
    EXPECT_EQ(count(daemon->out(), "Error writing ACL page. Drive: " + wwn(W1)), 1) << daemon->out();
    auto sent = node->log_selects(W2);
    for (const std::string &list : sent)
        EXPECT_EQ(list.find("DriveWWN:" + wwn(W1)), std::string::npos) << "W2 received W1's stamp";
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_NE(page_content(node->acl_page(W2)).find("\tDriveWWN:" + wwn(W2) + "\t"), std::string::npos);
    EXPECT_EQ(count(node->trace(W2), "cdb=3C"), 0) << node->trace(W2);
}

}  // namespace
