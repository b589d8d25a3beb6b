// The master node's event thread stamping drives, beside the collection cycle.
#include <gtest/gtest.h>

#include <regex>

#include "capture.h"
#include "daemon_env.h"
#include "sim/file_util.h"

using namespace wuxo_e2e;

namespace {

// Three drives keyed by WWN: A sits in cage 1 with node 0 as primary, B and C in cage 0 with node
// 1 as primary, and C has the product that never gets a page in these tests.
const char *A = "5000000000000A00", *B = "5000000000000B00", *C = "5000000000000C00";

// A two-node simulated system with node 0 as master, both daemons started fresh for each test, so
// no event queue or page is left over from an earlier test.
class StampingTest : public ::testing::Test {
protected:
    SimSystem s;
    std::unique_ptr<Daemon> n0, n1;
    void SetUp() override
    {
        // drives=0 so that only the three drives added below exist.
        s.sim({"create", "nodes=2", "cages=2", "drives=0"});
        s.sim({"system", "name=e2esys", "id=777", "serial=E2E00001", "series=3", "release=4.2.1.118"});
        s.sim({"drive", "add", std::string("wwn=") + A, "id=0", "cage=1", "mag=2", "slot=3", "vendor=VSIMDRV",
               "product=VX1000SAS12G0A01", "fw=KB03", "serial=SERA", "primary=0", "secondary=1", "history=64k"});
        s.sim({"drive", "add", std::string("wwn=") + B, "id=1", "cage=0", "vendor=VSIMDRV",
               "product=VX2000SAS12G0A01", "fw=KB04", "serial=SERB", "primary=1", "secondary=0", "history=100k"});
        s.sim({"drive", "add", std::string("wwn=") + C, "id=2", "cage=0", "vendor=VSIMDRV",
               "product=ZQ2000SATA6G0A01", "fw=KB04", "serial=SERC", "primary=1", "secondary=0"});
        n0 = s.start(0, {"-C", "0.0001"});
        n1 = s.start(1, {"-C", "0.0001"});
        // Events are sent only once node 0's handler is consuming; an event sent earlier would
        // still be queued, but the waits below would then also time the start-up.
        ASSERT_TRUE(n0->wait_for(has("ACL handler is starting"))) << n0->out();
    }
    // out() is the whole log so far, so `times` lets a wait pass only on the nth occurrence of a
    // line: "to ACL page" is expected once, then twice, then four times as stamps accumulate.
    static std::function<bool(const std::string &)> has(const std::string &text, int times = 1)
    {
        return [text, times](const std::string &o) { return count(o, text) >= times; };
    }
    std::string last_list(const char *wwn)
    {
        // The last page a drive received; the tests read an empty result as no page ever sent.
        return vlk::sim::read_file_if_exists(s.dir + "/drives/" + wwn + "/acl_last.bin");
    }
    // The page the daemon must have sent for a content text, byte for byte: every parameter of
    // the range 1000h-1004h, those past the content zero-filled.
    static std::string page_for(const std::string &content)
    {
        // Five parameters of 256 bytes each (a 4-byte header and 252 bytes of content), after a
        // 4-byte page header: 4 + 5 * 256 = 1284 bytes, with a page length of 1280 in bytes 2-3
        // (05h, 00h).
        size_t npar = 5;
        std::string page(4 + npar * 256, '\0');
        page[0] = 0x0F;
        page[2] = (char)((page.size() - 4) >> 8);
        page[3] = (char)((page.size() - 4) & 0xFF);
        // Content is cut into 252-byte pieces, one for each parameter: a 300-byte text fills
        // parameter 0, puts 48 bytes and then zeros in parameter 1, and leaves parameters 2 to 4
        // all zeros.
        for (size_t i = 0; i < npar; i++) {
            size_t p = 4 + i * 256;
            page[p] = 0x10;
            page[p + 1] = (char)i;
            page[p + 2] = (char)0x83;
            page[p + 3] = (char)0xFC;
            if (i * 252 < content.size())
                page.replace(p + 4, std::min<size_t>(252, content.size() - i * 252), content.substr(i * 252, 252));
        }
        return page;
    }
    static std::string cause(const std::string &list)
    {
        std::smatch m;
        std::regex re("ChangeCause:([^\t]*)\t");
        return std::regex_search(list, m, re) ? m[1].str() : "<none>";
    }
};

TEST_F(StampingTest, EventsStampDrivesOnTheMasterOnly)
{
    s.sim({"event", "drive_fw", std::string("wwn=") + A});
    ASSERT_TRUE(n0->wait_for(has(std::string("ACL event received. pd ") + A + ". drive_fw."))) << n0->out();
    ASSERT_TRUE(n0->wait_for(has("to ACL page")));
    std::string list = last_list(A);
    std::smatch m;
    // The stamp time cannot be known in advance, so it is taken from the page itself and the rest
    // of the page is then checked exactly.
    std::regex ts("TimeStamp:(\\d{4}-\\d\\d-\\d\\d_\\d\\d:\\d\\d:\\d\\d_GMT)\t");
    ASSERT_TRUE(std::regex_search(list, m, ts)) << list;
    // Cage, magazine, slot, serial-related and firmware fields come from drive A's `drive add`
    // line; the system name, ID, serial and release come from the `system` line in SetUp.
    std::string content = "SystemModel:VS-400\tTimeStamp:" + m[1].str() +
                          "\tChangeCause:drive_fw\tSystemPN:e2esys\tSystemID:777\tSystemSN:E2E00001\t"
                          "CageNum:1\tMagNum:2\tSlotNum:3\tDriveWWN:5000000000000A00\tDriveBrFW:KB03\t"
                          "CageFW:4.08/4.10\tVlkRev:4.2.1.118\t";
    EXPECT_EQ(list, page_for(content));
    EXPECT_EQ(s.sim({"acl", A}).find("  ChangeCause:drive_fw\n") != std::string::npos, true);

    // A change to state 0: pulled at once on the master node, whichever node owns it, then stamped.
    s.sim({"event", "state", std::string("wwn=") + B, "old=1", "new=0", "reason=2"});
    ASSERT_TRUE(n0->wait_for(has(std::string("ACL event received. pd ") + B + ". valid->invalid(drive_failure)."),
                             std::chrono::seconds(30)))
        << n0->out();
    // A count of 2 means B's stamp, following A's earlier one.
    ASSERT_TRUE(n0->wait_for(has("to ACL page", 2)));
    EXPECT_EQ(cause(last_list(B)), "valid->invalid(drive_failure)");
    // Node 0's dump for B is found by B's serial in its name, and its contents must be B's entire
    // history.
    std::string dump;
    for (auto &n : s.dumps(0))
        if (n.find("_UDU_SERB_") != std::string::npos)
            dump = n;
    ASSERT_FALSE(dump.empty());
    EXPECT_EQ(vlk::sim::read_file(s.dump_dir(0) + dump), s.history(B));
    std::string rec = s.sim({"repo", "get", B});
    EXPECT_NE(rec.find("node1=0 time1=1"), std::string::npos) << rec;  // node 0's pair has its pull time

    // An upgrade stamps every eligible drive of the system.
    s.sim({"event", "upgrade"});
    ASSERT_TRUE(n0->wait_for(has("ACL event received. system_upgrade.", 2))) << n0->out();
    // Four pages in total: the two above, then one each for A and B; C gets none.
    ASSERT_TRUE(n0->wait_for(has("to ACL page", 4)));
    EXPECT_EQ(cause(last_list(A)), "system_upgrade");
    EXPECT_EQ(cause(last_list(B)), "system_upgrade");
    EXPECT_EQ(last_list(C), "");

    // A type the listener does not take is reported and acknowledged.
    s.sim({"event", "servicemag"});
    // The rejection goes to standard error, so this predicate ignores the log it is given and
    // polls err() instead.
    ASSERT_TRUE(n0->wait_for([&](const std::string &) {
        return n0->err().find("Invalid event type for ACL") != std::string::npos;
    }));
    // An empty queue shows that the rejected event was still acknowledged.
    ASSERT_TRUE(n0->wait_for([&](const std::string &) { return s.sim({"events"}).empty(); }));

    // Node 1 never consumes while node 0 is master.
    ASSERT_TRUE(n1->wait_for(has("ACL handler is waiting to become system master node..."))) << n1->out();
    std::string log1 = n1->out();
    // Exactly once: the non-master logs its wait a single time and never starts handling events.
    EXPECT_EQ(count(log1, "ACL handler is waiting to become system master node..."), 1);
    EXPECT_EQ(count(log1, "ACL handler is starting"), 0);
    EXPECT_EQ(count(log1, "ACL event received"), 0);

    // The collection cycle goes on beside the event thread.
    ASSERT_TRUE(n0->wait_for(has(std::string("Pulling log for PD ") + A)));
    ASSERT_TRUE(n1->wait_for(has(std::string("Pulling log for PD ") + B)));
}

TEST_F(StampingTest, EventNotAcknowledgedBeforeAKillIsHandledAfterTheRestart)
{
    // The first LOG SELECT fails: the thread pauses 10 seconds before its retry, holding the event.
    s.sim({"fault", "add", "op=docdb:logselect", std::string("wwn=") + A, "times=1", "sense=06/29/00"});
    s.sim({"event", "admitpd", std::string("wwn=") + A});
    // The failed command in A's trace means the thread is inside its retry pause, which is when
    // the kill has to land.
    ASSERT_TRUE(n0->wait_for([&](const std::string &) { return count(s.trace(A), "CHECK 06/29/00") == 1; }))
        << n0->out();
    n0->kill_now();
    // After the kill the event must still be queued and A still unstamped; otherwise the restart
    // below would prove nothing.
    std::string queued = s.sim({"events"});
    EXPECT_NE(queued.find("type=64"), std::string::npos) << queued;
    EXPECT_EQ(last_list(A), "");

    // A new daemon for node 0; n0 now refers only to the killed process.
    auto again = s.start(0, {"-C", "0.0001"});
    ASSERT_TRUE(again->wait_for(has(std::string("ACL event received. pd ") + A + ". admitpd."))) << again->out();
    ASSERT_TRUE(again->wait_for(has("to ACL page")));
    EXPECT_EQ(cause(last_list(A)), "admitpd");
    ASSERT_TRUE(again->wait_for([&](const std::string &) { return s.sim({"events"}).empty(); }));
}

}  // namespace

// A master whose event thread cannot be started would never handle an event: the failure is
// logged and the start retried until it succeeds.
TEST(EventThreadStart, FailureIsLoggedAndRetried)
{
    SimSystem s;
    s.sim({"create", "nodes=1", "cages=1", "drives=0"});
    // Only the first thread start fails, so a retry is expected to succeed.
    s.sim({"fault", "add", "op=thread", "times=1"});
    auto d = s.start(0, {"-C", "0.0001"});
    // Exactly one "starting" line: the failed attempt must not log it, and the retry logs it once.
    ASSERT_TRUE(d->wait_for([](const std::string &o) { return count(o, "ACL handler is starting") == 1; },
                            std::chrono::seconds(30)))
        << d->out();
    std::string out = d->out();
    EXPECT_EQ(count(out, "Unable to start ACL event thread"), 1);
    // The first failure message comes before the first "waiting to become system master" line.
    EXPECT_LT(out.find("Unable to start ACL event thread"), out.find("ACL handler is waiting to become system master"));
}
