// The event listener: accepted and rejected types, the immediate pull, the fatal paths.
#include <gtest/gtest.h>

#include <cstring>

#include "capture.h"
#include "core/settings.h"
#include "record/prtable.h"
#include "sim/events.h"
#include "sim/file_util.h"
#include "sim_fixture.h"
#include "stamp/acl.h"
#include "stamp/events.h"

using namespace wuxo_test;

// A and B are eligible, each with a history of 8192, and sit on different primaries (B's is node
// 1). C is refused by eligibility.
class EventTest : public SimTest {
protected:
    const uint64_t A = 0x502000A000000A01, B = 0x502000A000000B01, C = 0x502000A000000C01;
    std::vector<std::string> msgs;
    std::string err;

    void SetUp() override
    {
        SimTest::SetUp();
        add_drive(A, 0, 1).history = 8192;
        add_drive(B, 1, 0).history = 8192;
        // C differs from B only in product, so its silent drop tests eligibility rather than an
        // unknown WWN.
        add_drive(C, 1, 0).product = "ZQ2000SATA6G0A01";  // not eligible
        // write_system runs once all three drives are added, so the simulated system's answers
        // include each of them.
        write_system();
    }
    // Each call overwrites msgs (the parsed stdout log messages) and err (the raw stderr), so
    // every check sees only the latest event.
    void process(const std::string &bytes)
    {
        // The buffer is zero-padded to at least sizeof(evt_t) so the handler can always read a
        // whole header. Any total_len the test wrote into the bytes is left as it was.
        std::vector<unsigned char> rec(std::max<size_t>(bytes.size(), sizeof(evt_t)), 0);
        memcpy(rec.data(), bytes.data(), bytes.size());
        err = capture_stderr([&] {
            msgs = log_messages(capture_stdout([&] { process_acl_event(reinterpret_cast<evt_t *>(rec.data())); }));
        });
    }
    // total_len covers the whole struct, so these helpers build records of full length for their
    // type.
    static std::string acl_event(uint32_t type, uint64_t wwn)
    {
        evt_acl_t e{};
        e.hdr.type = type;
        e.hdr.total_len = sizeof(e);
        e.acl_wwn = wwn;
        return std::string(reinterpret_cast<const char *>(&e), sizeof(e));
    }
    // old_state, new_state and reason are passed raw, so codes outside the daemon's tables can be
    // sent.
    static std::string state_event(uint64_t wwn, uint32_t old_state, uint32_t new_state, int reason)
    {
        evt_dskstc_t e{};
        e.dskstc_hdr.type = EVT_DISK_STATE_CHANGE;
        e.dskstc_hdr.total_len = sizeof(e);
        e.dskstc_wwn = wwn;
        e.dskstc_oldstate = old_state;
        e.dskstc_newstate = new_state;
        e.dskstc_reason = reason;
        return std::string(reinterpret_cast<const char *>(&e), sizeof(e));
    }
    std::string cause_on(uint64_t wwn)
    {
        std::string page =
            vlk::sim::read_file_if_exists(dir + "/drives/" + vlk::sim::wwn_text(wwn) + "/acl_last.bin");
        auto p = page.find("ChangeCause:");
        if (p == std::string::npos)
            return "<none>";
        return page.substr(p + 12, page.find('\t', p) - p - 12);
    }
};

// Each event type stamps A with its own description and logs it. B stays unstamped, so only the
// event's WWN is touched.
TEST_F(EventTest, SingleDriveTypesStampWithTheirCause)
{
    struct Case {
        uint32_t type;
        const char *desc;
    } cases[] = {{64, "admitpd"}, {568, "drive_fw"}, {569, "cage_fw"}, {570, "disk_present"}};
    for (const Case &c : cases) {
        process(acl_event(c.type, A));
        EXPECT_EQ(msgs.front(), std::string("ACL event received. pd 502000A000000A01. ") + c.desc + ".");
        EXPECT_EQ(cause_on(A), c.desc);
    }
    EXPECT_EQ(cause_on(B), "<none>");
}

TEST_F(EventTest, RejectedTypesAreReportedAndNothingIsDone)
{
    // Each type is checked against its own stderr, since process overwrites err. Across all three
    // types, no command reaches A.
    for (uint32_t type : {110u, 0u, 999u}) {
        process(acl_event(type, A));
        EXPECT_TRUE(msgs.empty());
        EXPECT_NE(err.find("wuxo:1398: Invalid event type for ACL"), std::string::npos) << err;
    }
    EXPECT_TRUE(trace(A).empty());
}

// Each record is cut short and its header's total_len set to match: the state event to 56 bytes
// and the ACL event to 48. The handler must refuse both from total_len instead of reading the
// padding that process adds.
TEST_F(EventTest, RecordTooShortForItsTypeIsNotReadPastItsEnd)
{
    std::string full = state_event(A, 1, 0, 2);
    std::string shortrec = full.substr(0, 56);
    // The header is copied out, edited and copied back, because the string's bytes need not be
    // aligned for an evt_t.
    evt_t h;
    memcpy(&h, shortrec.data(), sizeof(h));
    h.total_len = 56;
    memcpy(shortrec.data(), &h, sizeof(h));
    process(shortrec);
    EXPECT_NE(err.find("Invalid ACL event: record too short"), std::string::npos) << err;
    EXPECT_TRUE(msgs.empty());
    EXPECT_TRUE(trace(A).empty());

    std::string noww = acl_event(64, A).substr(0, 48);
    memcpy(&h, noww.data(), sizeof(h));
    h.total_len = 48;
    memcpy(noww.data(), &h, sizeof(h));
    process(noww);
    EXPECT_NE(err.find("Invalid ACL event: record too short"), std::string::npos) << err;
}

TEST_F(EventTest, UnknownOrIneligibleDriveIsDroppedSilently)
{
    // An unknown WWN and the ineligible drive C both produce no log line and send no command.
    process(acl_event(64, 0x502000A000000FFF));
    EXPECT_TRUE(msgs.empty());
    process(acl_event(64, C));
    EXPECT_TRUE(msgs.empty());
    EXPECT_TRUE(trace(C).empty());
}

// A WWN of 0 selects no drive in particular: the answer's first drive is not the event's and must
// be neither stamped nor pulled.
TEST_F(EventTest, EventForWwnZeroTouchesNoDrive)
{
    mynode = 0;
    process(acl_event(568, 0));
    process(state_event(0, PDS_VALID, PDS_INVALID, 2));
    EXPECT_TRUE(msgs.empty());
    EXPECT_TRUE(trace(A).empty());
    EXPECT_TRUE(trace(B).empty());
    EXPECT_TRUE(dumps().empty());
}

TEST_F(EventTest, DiskShowIsRetriedUntilItAnswers)
{
    // The first two MCPD_SHOW_DIRECT calls fail with the given text. Each failure is logged and
    // followed by a sleep of 5, and the third call succeeds and stamps A.
    add_fault("op=mcall:MCPD_SHOW_DIRECT times=2 text=\"sysmgr restarting\"");
    process(acl_event(568, A));
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Cannot process ACL event: showpdfailed -- sysmgr restarting"), 2);
    EXPECT_EQ(clock.sleeps(), (std::vector<unsigned>{5, 5}));
    EXPECT_EQ(cause_on(A), "drive_fw");
}

// The pull comes before the stamp. B's trace starts with the pull's first command and ends with
// the stamp's, and one dump is written. The record read back holds the pull time, clock.now(), in
// time[1].
TEST_F(EventTest, ChangeToInvalidPullsThenStamps)
{
    mynode = 0;
    process(state_event(B, PDS_VALID, PDS_INVALID, 2));  // B's primary is node 1: pulled all the same
    EXPECT_EQ(cause_on(B), "valid->invalid(drive_failure)");
    EXPECT_EQ(dumps().size(), 1u);
    auto t = trace_lines(B);
    ASSERT_GE(t.size(), 4u);
    EXPECT_NE(t.front().find("cdb=3C3C03"), std::string::npos);
    EXPECT_NE(t.back().find("cdb=4C01"), std::string::npos);
    log_rec_t rec{};
    vlk_u32 len = sizeof(rec);
    // The output of read_pr_table_wuxo is captured so it stays out of the test's log.
    capture_stdout([&] { read_pr_table_wuxo("502000A000000B01", &rec, &len); });
    EXPECT_EQ(rec.node[0], 1);
    EXPECT_EQ(rec.node[1], 0);
    EXPECT_EQ(rec.time[1], clock.now());
    EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                        "ACL event received. pd 502000A000000B01. valid->invalid(drive_failure)."),
              msgs.end());
}

// A platform newer than the daemon may name a state or reason the daemon's tables do not have. A
// drive going invalid is pulled all the same (its history is wanted most then); the cause says
// "unknown" for what the tables cannot name.
TEST_F(EventTest, ChangeToInvalidWithUnknownCodesStillPullsThenStamps)
{
    mynode = 0;
    struct Case {
        uint64_t wwn;
        uint32_t old_state;
        int reason;
        const char *cause;
    } cases[] = {
        {A, PDS_VALID, 99, "valid->invalid(unknown)"},
        {B, 13, 2, "unknown->invalid(drive_failure)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cause);
        // dumps() is counted before each case, so the second case measures only its own dump.
        size_t before = dumps().size();
        process(state_event(c.wwn, c.old_state, PDS_INVALID, c.reason));
        EXPECT_EQ(dumps().size(), before + 1);
        auto t = trace_lines(c.wwn);
        ASSERT_GE(t.size(), 4u);
        EXPECT_NE(t.front().find("cdb=3C3C03"), std::string::npos);
        EXPECT_EQ(cause_on(c.wwn), c.cause);
    }
}

TEST_F(EventTest, ChangeToAnotherStateStampsWithoutPulling)
{
    // A change to a state other than invalid stamps the drive with a single command and writes no
    // dump.
    process(state_event(A, PDS_VALID, PDS_DEGRADED, 4));
    EXPECT_EQ(cause_on(A), "valid->degraded(media_errors)");
    EXPECT_TRUE(dumps().empty());
    EXPECT_EQ(trace_lines(A).size(), 1u);
}

TEST_F(EventTest, UpgradeStampsEveryEligibleDriveOfEveryNode)
{
    // The upgrade event is a bare header with no WWN. It stamps A and B and logs one message for
    // each, while the ineligible C stays unstamped.
    evt_t e{};
    e.type = EVT_ONLINE_UPGRADE;
    e.total_len = sizeof(e);
    process(std::string(reinterpret_cast<const char *>(&e), sizeof(e)));
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "ACL event received. system_upgrade."), 2);
    EXPECT_EQ(cause_on(A), "system_upgrade");
    EXPECT_EQ(cause_on(B), "system_upgrade");
    EXPECT_EQ(cause_on(C), "<none>");
}

using EventHandlerDeathTest = EventTest;

TEST_F(EventHandlerDeathTest, ConnectionFailuresStopTheProcessAtTheirPoint)
{
    // Each case clears the faults so that only its own fault is active. The pattern's (.|\n)*
    // spans the lines between the failed assertion and the PANIC naming its assertion point.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *fault;
        const char *condition;
        int line;
    } cases[] = {{"op=eaipc", "status == EAIPC_OK", 1483},
                 {"op=evt:handle code=5", "status == EM_SUCCESS", 1486},
                 {"op=evt:next code=6", "status == EM_SUCCESS", 1494}};
    for (const Case &c : cases) {
        clear_faults();
        add_fault(c.fault);
        std::string expect = std::string("Assertion failed: ") + c.condition +
                             "\n(.|\n)*PANIC: Assertion point: file: wuxo, line: " + std::to_string(c.line);
        EXPECT_DEATH(acl_evt_handler(nullptr), expect) << c.fault;
    }
}
