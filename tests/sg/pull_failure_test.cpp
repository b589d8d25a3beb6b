// What the daemon makes of a drive that fails a pull over SG_IO, or answers it in ways a pull
// survives: CHECK CONDITION in either sense format (with the kernel's residual of 0), a sense
// length beyond the buffer, a short transfer, a device that goes away mid-pull, unit attentions,
// a recovered error, the drive's refusal to read past the end of its history.
#include <gtest/gtest.h>

#include "sg_env.h"
#include "sim/file_util.h"

using namespace wuxo_sg;
using wuxo_e2e::count;

namespace {

const uint64_t WWN = 0x5000C50000000B00ull;
const size_t HISTORY = 600 * 1024;
const std::string CHECK_MEDIUM = "Check Condition Medium Error: Unrecovered read error (sense 03/11/00)";
const std::string ATTENTION = "Check Condition Unit Attention: Power on, reset, or bus device reset occurred (sense 06/29/00)";

struct Case {
    const char *name;
    Quirks quirks;
    // The level-2 line's message, or empty when the pull succeeds.
    std::string message;
    size_t dump_size;  // bytes of the history the dump holds, when the pull succeeds
    int clears;        // clear commands the drive ran
    // The platform's status of the first failed command as vlk-sim read-history reports it, or
    // empty when it reads the history whole.
    std::string status;
    uint32_t reads;  // data reads the drive received in the daemon's pull
    uint64_t history = HISTORY;
    vlk::sim::EndOfHistory end = vlk::sim::EndOfHistory::Zero;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

Quirks check_on_read(SenseFormat f, uint8_t claimed = 0)
{
    Quirks q;
    q.sense = f;
    q.claimed_sense_len = claimed;
    q.check_on_read = std::array<uint8_t, 3>{0x03, 0x11, 0x00};
    return q;
}

Quirks short_read()
{
    Quirks q;
    q.short_read_at = 262144;
    q.short_len = 1001;
    return q;
}

Quirks host_status(uint16_t status)
{
    Quirks q;
    q.host_status_on_read = status;
    return q;
}

Quirks vanish()
{
    Quirks q;
    q.vanish_after_reads = 1;
    return q;
}

Quirks attention_on_snapshot()
{
    Quirks q;
    q.attention_on_snapshot = true;
    return q;
}

Quirks attention_on_read(int times)
{
    Quirks q;
    q.attention_on_read_at = 262144;
    q.attentions = times;
    return q;
}

Quirks recovered_on_read()
{
    Quirks q;
    q.recovered_on_read_at = 0;
    return q;
}

FakeDrive drive_of(const Case &c)
{
    FakeDrive d = disk(WWN, "SGFAIL0", c.history);
    d.desc.end = c.end;
    return d;
}

class PullFailureTest : public FakeNodeTest, public ::testing::WithParamInterface<Case> {};

TEST_P(PullFailureTest, LoggedAndKept)
{
    const Case &c = GetParam();
    node->add(0, drive_of(c));
    node->set_quirks(0, c.quirks);
    auto daemon = start({"-C", CYCLE_12S});
    ASSERT_TRUE(daemon->wait_for([](const std::string &o) { return count(o, "WUXO finished on PD") >= 1; },
                                 std::chrono::seconds(30)))
        << daemon->out() << daemon->err();
    daemon->kill_now();
    std::string log = daemon->out();
    EXPECT_EQ(node->data_reads(0), c.reads);
    std::string line = "Error dumping log. Drive: 5000C50000000B00. Message: " + c.message + ".";
    if (c.message.empty())
        EXPECT_EQ(count(log, "Error dumping log."), 0) << log;
    else
        EXPECT_EQ(count(log, line), 1) << log;
    // The daemon publishes only complete dumps: a failed pull leaves none; a successful one holds the
    // history up to where the drive ended it.
    auto names = dumps_of("SGFAIL0");
    ASSERT_EQ(names.size(), c.message.empty() ? 1u : 0u);
    if (names.empty())
        return;
    std::string bytes = vlk::sim::read_file(node->dump_dir() + names[0]);
    EXPECT_EQ(bytes.size(), c.dump_size);
    EXPECT_TRUE(bytes == FakeNode::history(drive_of(c).desc).substr(0, c.dump_size));
    EXPECT_EQ(count(node->trace(WWN), "cdb=3C1CFF"), c.clears) << node->trace(WWN);
}

// The platform's status for each failure, as another program on the node sees it through disk_docdb.
TEST_P(PullFailureTest, StatusThroughThePlatformCall)
{
    const Case &c = GetParam();
    node->add(0, drive_of(c));
    node->set_quirks(0, c.quirks);
    auto r = wuxo_e2e::run({wuxo_e2e::vlk_sim_bin(), "read-history", "5000C50000000B00", "out=" + node->dir + "/h.bin"},
                           node->env(), std::chrono::seconds(30));
    if (c.status.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        return;
    }
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.status), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Sg, PullFailureTest,
    ::testing::Values(
        Case{"CheckConditionFixedSense", check_on_read(SenseFormat::Fixed), "Error transfering log data: " + CHECK_MEDIUM,
             0, 1, "read failed with status 2: " + CHECK_MEDIUM, 1},
        Case{"CheckConditionDescriptorSense", check_on_read(SenseFormat::Descriptor),
             "Error transfering log data: " + CHECK_MEDIUM, 0, 1,
             "read failed with status 2: " + CHECK_MEDIUM, 1},
        // A device that claims more sense bytes than the buffer it was given holds.
        Case{"SenseLengthBeyondTheBuffer", check_on_read(SenseFormat::Descriptor, 252),
             "Error transfering log data: " + CHECK_MEDIUM, 0, 1,
             "read failed with status 2: " + CHECK_MEDIUM, 1},
        // The second piece comes back short: it is the last one, whole words of it are written.
        Case{"ShortTransfer", short_read(), "", 262144 + 1000, 1, "", 2},
        // The adapter gives up on the command (DID_TIME_OUT) or finds no device behind the path
        // (DID_NO_CONNECT): no data, the adapter's word as the text.
        Case{"HostTimeOut", host_status(0x03), "Error transfering log data: /dev/sg0: Host_status=0x03 [DID_TIME_OUT], Driver_status=0x00 [DRIVER_OK]", 0, 1,
             "read failed with status 3: ", 1},
        Case{"HostNoConnect", host_status(0x01), "Error transfering log data: /dev/sg0: Host_status=0x01 [DID_NO_CONNECT], Driver_status=0x00 [DRIVER_OK]", 0, 1,
             "read failed with status 5: ", 1},
        // After the first piece the device is gone: the read and the clear find no path.
        Case{"DeviceVanishesMidPull", vanish(),
             "Error transfering log data: /dev/sg0: No such device"
             "Error clearing error history. Msg: /dev/sg0: No such device",
             262144, 0, "read failed with status 5: /dev/sg0: No such device", 1},
        // A unit attention (after a reset) is sent again: the snapshot, or a read, then runs.
        Case{"UnitAttentionOnTheSnapshot", attention_on_snapshot(), "", HISTORY, 1, "", 3},
        Case{"UnitAttentionOnARead", attention_on_read(1), "", HISTORY, 1, "", 4},
        // Only a few times: a drive that keeps reporting it fails the read.
        Case{"UnitAttentionBeyondTheRetries", attention_on_read(4), "Error transfering log data: " + ATTENTION, 0, 1,
             "read failed with status 2: " + ATTENTION, 5},
        // The drive recovered the data of the first piece and says so: the data stands.
        Case{"RecoveredErrorWithData", recovered_on_read(), "", HISTORY, 1, "", 3},
        // A history of exactly one piece: the drive refuses the read at its end with ILLEGAL
        // REQUEST, for which the kernel reports a residual of 0; nothing was transferred.
        Case{"RefusedReadAtTheEndOfOneWholePiece", Quirks{}, "", 262144, 1,
             "read failed with status 2: Check Condition Illegal Request: Invalid field in cdb (sense 05/24/00)", 2,
             262144, vlk::sim::EndOfHistory::Error}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

}  // namespace
