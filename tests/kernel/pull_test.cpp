// Error histories pulled through the real kernel's SCSI generic driver: what the dump holds, what
// the operator reads in the log and in wuxoctl status, and what the drive received, for a drive
// that answers plainly and for drives that fail in the ways real drives do.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kernel_env.h"
#include "sim/file_util.h"
#include "sim_fixture.h"

using namespace wuxo_kernel;
using wuxo_e2e::count;

namespace {

const uint64_t WWN = 0x5000C50000002B00ull;
const char SERIAL[] = "KVPULL0";
const uint32_t PIECE = 262144;

struct Case {
    const char *name;
    uint64_t history;
    Faults faults;
    // The text of the level-2 line "Error dumping log. Drive: <WWN>. Message: <text>." ("<sg>" for
    // the drive's /dev/sgN), or empty when the pull succeeds.
    std::string message;
    size_t dumped;  // bytes of the history in the dump (under its final name, or as .partial)
    // The drive's answers to the snapshot and to the reads, in order ("GOOD", "CHECK 03/11/00").
    std::vector<std::string> snapshots, reads;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

Faults check_reads_from(uint32_t offset, SenseFormat f)
{
    Faults x;
    x.sense = f;
    x.check_reads_from = offset;
    return x;
}

Faults unit_attention_on_snapshot()
{
    Faults x;
    x.unit_attentions_on_snapshot = 1;
    return x;
}

Faults recovered_read_at(uint32_t offset)
{
    Faults x;
    x.recovered_read_at = offset;
    return x;
}

Faults silent_reads_from(uint32_t offset, int seconds)
{
    Faults x;
    x.silent_reads_from = offset;
    x.silent_seconds = seconds;
    return x;
}

const std::string MEDIUM_ERROR = "Check Condition Medium Error: Unrecovered read error (sense 03/11/00)";

// The drive's trace lines of one kind of command, as "<offset> <result>" or "<result>".
std::vector<std::string> answers(const std::string &trace, const std::string &cdb_prefix, bool with_offset)
{
    std::vector<std::string> out;
    for (size_t pos = 0; (pos = trace.find("cdb=" + cdb_prefix, pos)) != std::string::npos; pos++) {
        std::string line = trace.substr(pos, trace.find('\n', pos) - pos);
        std::string result = line.substr(line.find("result=") + 7);
        out.push_back(with_offset ? line.substr(10, 6) + " " + result : result);
    }
    return out;
}

class KernelPullTest : public KernelNodeTest, public ::testing::WithParamInterface<Case> {};

TEST_P(KernelPullTest, DumpLogAndRecord)
{
    const Case &c = GetParam();
    vlk::sim::DriveDesc d = disk(WWN, SERIAL, c.history);
    std::string sg = node->add(0, d, c.faults);
    std::string message = c.message;
    if (size_t at = message.find("<sg>"); at != std::string::npos)
        message.replace(at, 4, sg);
    auto daemon = start({"-C", "1"});
    // The slot ends (its record written) with the wait for the next one.
    ASSERT_TRUE(daemon->wait_for(
        [](const std::string &o) {
            size_t at = o.find("WUXO finished on PD");
            return at != std::string::npos && o.find("Sleeping for", at) != std::string::npos;
        },
        std::chrono::seconds(90)))
        << daemon->out() << daemon->err();
    daemon->kill_now();
    std::string log = daemon->out();
    std::string history = wuxo_test::expected_history(d);

    // The log: the whole length read, and one error line carrying the drive's failure, or none.
    if (c.message.empty()) {
        EXPECT_EQ(count(log, "Error dumping log."), 0) << log;
        EXPECT_EQ(count(log, "Completing read. Total number of bytes read " + std::to_string(c.dumped) + "."), 1)
            << log;
    } else {
        EXPECT_EQ(count(log, "Error dumping log. Drive: 5000C50000002B00. Message: " + message + "."), 1) << log;
    }
    // The dump: the history's bytes as the drive sent them, under the final name when the pull
    // succeeded, kept as partial when it failed.
    auto names = dumps_of(SERIAL);
    ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
    bool partial = names[0].size() > 8 && names[0].substr(names[0].size() - 8) == ".partial";
    EXPECT_EQ(partial, !c.message.empty()) << names[0];
    EXPECT_EQ(names[0].rfind("KV000042_VSIMDRV_UDU_KVPULL0_VX1000SAS12G0A01_", 0), 0u) << names[0];
    std::string bytes = vlk::sim::read_file(node->dump_dir() + names[0]);
    EXPECT_EQ(bytes.size(), c.dumped);
    EXPECT_TRUE(bytes == history.substr(0, c.dumped)) << "the dump differs from the history";
    // What the drive received: the snapshot, the reads at increasing offsets, one clear.
    std::string trace = node->trace(WWN);
    EXPECT_EQ(answers(trace, "3C3C03", false), c.snapshots) << trace;
    EXPECT_EQ(answers(trace, "3C1C80", true), c.reads) << trace;
    EXPECT_EQ(answers(trace, "3C1CFF", false), std::vector<std::string>{"GOOD"}) << trace;
    // The record, as the operator reads it: pulled, with this dump as the latest; or failing, with
    // the pull's error and the failing drive's exit bit, and no dump (a partial one is none).
    auto r = tool({WUXOCTL_BIN, "status", "--json"});
    ASSERT_EQ(r.status, c.message.empty() ? 0 : 8) << r.err;
    auto drive = nlohmann::json::parse(r.out)["drives"][0];
    EXPECT_EQ(drive["wwn"], "5000C50000002B00");
    if (c.message.empty()) {
        EXPECT_EQ(drive["state"], "pulled") << r.out;
        EXPECT_EQ(drive["dump"]["file"], node->dump_dir() + names[0]) << r.out;
    } else {
        EXPECT_EQ(drive["state"], "failing") << r.out;
        ASSERT_EQ(drive["failures"].size(), 1u) << r.out;
        EXPECT_EQ(drive["failures"][0]["text"].get<std::string>().rfind(message, 0), 0u) << r.out;
        EXPECT_TRUE(drive["dump"].is_null()) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, KernelPullTest,
    ::testing::Values(
        // Three reads, the last one short: the whole history, byte for byte.
        Case{"WholeHistory", 600 * 1024, {}, "", 600 * 1024, {"GOOD"},
             {"000000 GOOD", "040000 GOOD", "080000 GOOD"}},
        // Two full pieces; the read past the end is refused with ILLEGAL REQUEST, which the kernel
        // passes on with no residual: it transferred nothing, and the pull is whole.
        Case{"ExactMultipleOfThePiece", 2 * PIECE, {}, "", 2 * PIECE, {"GOOD"},
             {"000000 GOOD", "040000 GOOD", "080000 CHECK 05/24/00"}},
        // A dying drive fails its second piece: the first is kept as partial, nothing more.
        Case{"FailsMidReadFixedSense", 600 * 1024, check_reads_from(PIECE, SenseFormat::Fixed),
             "Error transfering log data: " + MEDIUM_ERROR, PIECE, {"GOOD"},
             {"000000 GOOD", "040000 CHECK 03/11/00"}},
        Case{"FailsMidReadDescriptorSense", 600 * 1024, check_reads_from(PIECE, SenseFormat::Descriptor),
             "Error transfering log data: " + MEDIUM_ERROR, PIECE, {"GOOD"},
             {"000000 GOOD", "040000 CHECK 03/11/00"}},
        // A reset since the last command: the snapshot is asked again and the pull goes on.
        Case{"UnitAttentionOnTheSnapshot", 64 * 1024, unit_attention_on_snapshot(), "", 64 * 1024,
             {"CHECK 06/29/00", "GOOD"}, {"000000 GOOD"}},
        // The drive stops answering after the first piece: the kernel gives the command up after
        // the daemon's time-out (30 s), the first piece is kept as partial.
        Case{"DriveStopsAnswering", 600 * 1024, silent_reads_from(PIECE, 35),
             "Error transfering log data: <sg>: Host_status=0x03 [DID_TIME_OUT], Driver_status=0x00 [DRIVER_OK]",
             PIECE, {"GOOD"}, {"000000 GOOD", "040000 GOOD"}},
        // The first piece read with retries: its data is good, and the pull goes on.
        Case{"RecoveredErrorOnARead", 600 * 1024, recovered_read_at(0), "", 600 * 1024, {"GOOD"},
             {"000000 GOOD", "040000 GOOD", "080000 GOOD"}}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

}  // namespace
