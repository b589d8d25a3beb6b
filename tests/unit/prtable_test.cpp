// Collection record table: transactions with repository faults at each step; the pair rules.
#include <gtest/gtest.h>

#include "capture.h"
#include "core/settings.h"
#include "record/prtable.h"
#include "sim/sim_pieces.h"
#include "sim_fixture.h"

using namespace wuxo_test;

// Fixture for the record tests: every test works on key K, and prepared is the record a first read
// is expected to create when K is missing.
class RecordTest : public SimTest {
protected:
    const char *K = "502000A000000001";
    log_rec_t prepared{{0, 1}, {0, 0}};
    // Faults are cleared first so this read cannot itself fail. The -9 sentinels show any field
    // the read leaves alone. If K is missing, this read stores the sentinel record, so a missing
    // record reads back as -9.
    log_rec_t read_back()
    {
        clear_faults();
        log_rec_t r{{-9, -9}, {-9, -9}};
        vlk_u32 len = sizeof(r);
        capture_stdout([&] { EXPECT_EQ(read_pr_table_wuxo(K, &r, &len), 0); });
        return r;
    }
    // The first read_back creates a -9 record when K was missing, so the second one returns -9
    // exactly when the record did not exist before the call.
    bool exists()
    {
        log_rec_t r{{-9, -9}, {-9, -9}};
        read_back();
        r = read_back();
        return r.node[0] != -9;
    }
};

// A read of a missing key logs that the key does not exist and stores the caller's buffer as the
// new record. The next read returns those stored values.
TEST_F(RecordTest, FirstReadCreatesThePreparedRecordSecondReadsIt)
{
    log_rec_t rec = prepared;
    vlk_u32 len = sizeof(rec);
    auto msgs = log_messages(capture_stdout([&] { EXPECT_EQ(read_pr_table_wuxo(K, &rec, &len), 0); }));
    EXPECT_EQ(msgs, std::vector<std::string>{"Key 502000A000000001 doesn't exist."});
    // Setting every field to 7 lets the asserts show that the second read overwrote each field the
    // test checks.
    rec = {{7, 7}, {7, 7}};
    msgs = log_messages(capture_stdout([&] { EXPECT_EQ(read_pr_table_wuxo(K, &rec, &len), 0); }));
    EXPECT_EQ(msgs, std::vector<std::string>{"Key 502000A000000001 found"});
    EXPECT_EQ(rec.node[0], 0);
    EXPECT_EQ(rec.node[1], 1);
    EXPECT_EQ(rec.time[0], 0);
    // After the read, len holds the length of the stored record.
    EXPECT_EQ(len, 24u);
}

// One read fault. key_exists says whether the record is stored before the fault is added. result
// is the expected return value, line is the one expected message containing "Failed", and stored
// is described below.
struct FaultCase {
    const char *fault;
    bool key_exists;
    int result;
    const char *line;
    bool stored;  // whether the prepared record is in the repository afterwards
};
// Shown by its fault, not as raw bytes.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.fault; }

class RecordReadFaultTest : public RecordTest, public ::testing::WithParamInterface<FaultCase> {};

// A read under a single injected fault returns the case's result, logs exactly one "Failed" line,
// and leaves the record stored or not as the case says.
TEST_P(RecordReadFaultTest, OneLevelTwoLineAndTheResultOfTheStep)
{
    const FaultCase &c = GetParam();
    // The record is stored before add_fault, so this setup write never meets the fault.
    if (c.key_exists) {
        log_rec_t r = prepared;
        capture_stdout([&] { set_pr_table_entry_wuxo(K, &r, sizeof(r)); });
    }
    add_fault(c.fault);
    log_rec_t rec = {{5, 6}, {0, 0}};
    vlk_u32 len = sizeof(rec);
    int result = 0;
    auto msgs = log_messages(capture_stdout([&] { result = read_pr_table_wuxo(K, &rec, &len); }));
    EXPECT_EQ(result, c.result);
    std::vector<std::string> errors;
    for (auto &m : msgs)
        if (m.find("Failed") != std::string::npos)
            errors.push_back(m);
    EXPECT_EQ(errors, std::vector<std::string>{c.line});
    // read_back clears the fault. If the failed read left no record, read_back creates one from
    // its own sentinels and gets -9 back. So node[0] != -9 means a record was there before
    // read_back ran.
    log_rec_t after = read_back();
    // With the release fault the record is stored even though the read returns -1: the commit has
    // already gone through when the release fails.
    EXPECT_EQ(after.node[0] != -9, c.stored || c.key_exists);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RecordReadFaultTest,
    ::testing::Values(
        FaultCase{"op=pr:lookup code=7", false, -1, "Failed to lookup/create PR table. key 502000A000000001 code 7 ",
                  false},
        FaultCase{"op=pr:start code=10", false, -1, "Failed to start PR transaction. Key 502000A000000001. Code 10",
                  false},
        // A key that could not be checked or read is not reported as read: a caller that took the
        // prepared values for the record would treat the drive as never pulled.
        FaultCase{"op=pr:exists code=11", false, -1, "Failed to check key 502000A000000001. Code 11", false},
        FaultCase{"op=pr:read code=16", true, -1, "Failed to read entry. Key 502000A000000001 code 16", true},
        FaultCase{"op=pr:set code=20", false, 0, "Failed to init entry. Key 502000A000000001 code 20", false},
        FaultCase{"op=pr:commit code=15", false, -1, "Failed to commit PR transaction.Key 502000A000000001 code 15",
                  false},
        FaultCase{"op=pr:release code=14", false, -1, "Failed to release PR table. Key 502000A000000001 code 14",
                  true}),
    // Named by the operation that fails: "pr:lookup" gives "lookup".
    [](const ::testing::TestParamInfo<FaultCase> &info) {
        std::string f = info.param.fault;
        size_t from = f.find("pr:") + 3;
        return f.substr(from, f.find(' ', from) - from);
    });

// Each write fault gives the case's result and exactly one logged line. The whole message list is
// compared, so no other line may appear.
TEST_F(RecordTest, WriteFaultsGiveTheirLines)
{
    // The commit's result replaces the store's, as in the read.
    struct Case {
        const char *fault;
        int result;
        const char *line;
    } cases[] = {
        {"op=pr:lookup code=7", -1, "Failed to lookup/create PR table. Key 502000A000000001 code 7"},
        {"op=pr:start code=3", -1, "Failed to start PR transaction. Key 502000A000000001. Code 3"},
        {"op=pr:set code=9", 0, "Failed to update entry. Key 502000A000000001 code 9"},
        {"op=pr:commit code=15", -1, "Failed to commit PR transaction.Key 502000A000000001 code 15"},
        {"op=pr:release code=14", -1, "Failed to release PR table. Key 502000A000000001 code 14"},
    };
    for (const Case &c : cases) {
        // Faults are cleared first so one case's fault does not carry into the next case.
        clear_faults();
        add_fault(c.fault);
        log_rec_t rec = prepared;
        int result = 0;
        auto msgs = log_messages(capture_stdout([&] { result = set_pr_table_entry_wuxo(K, &rec, sizeof(rec)); }));
        EXPECT_EQ(result, c.result) << c.fault;
        EXPECT_EQ(msgs, std::vector<std::string>{c.line});
    }
}

// The disk gets two ports so that update_pr has both paths to judge against the two pairs of the
// record.
class UpdatePrTest : public RecordTest {
protected:
    disk_t pd{};
    void SetUp() override
    {
        RecordTest::SetUp();
        pd.d_port[0] = port_t{1, 0, true};
        pd.d_port[1] = port_t{2, 1, true};
    }
    // Sets this node to node and stores start as the record. Then update_pr runs on that same
    // buffer with time t. The buffer is returned as update_pr left it, which is the caller's copy.
    log_rec_t update(log_rec_t start, int node, time_t t)
    {
        mynode = node;
        capture_stdout([&] {
            set_pr_table_entry_wuxo(K, &start, sizeof(start));
            update_pr(&start, sizeof(start), K, &pd, t);
        });
        return start;
    }
};

// In each case the record in the repository and the caller's copy must match the expected pair.
// Worked example: start {0,1}/{100,200} with node 1 puts 999 into pair 1, giving {100,999}.
TEST_F(UpdatePrTest, PairRules)
{
    struct Case {
        log_rec_t start;
        int node;
        log_rec_t expect;
    } cases[] = {
        {{{0, 1}, {100, 200}}, 1, {{0, 1}, {100, 999}}},  // this node's pair 1
        {{{1, 1}, {100, 200}}, 1, {{1, 1}, {999, 200}}},  // in both: pair 0
        {{{4, 1}, {100, 200}}, 0, {{0, 1}, {999, 200}}},  // node 4 owns neither path: taken over
        {{{0, 1}, {100, 200}}, 5, {{0, 1}, {100, 200}}},  // both pairs are current owners: nothing written
    };
    for (const Case &c : cases) {
        // update stores c.start before updating, so each case starts from its own record and not
        // from the previous case's result.
        log_rec_t copy = update(c.start, c.node, 999);
        log_rec_t stored = read_back();
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(stored.node[i], c.expect.node[i]);
            EXPECT_EQ(stored.time[i], c.expect.time[i]);
            EXPECT_EQ(copy.node[i], c.expect.node[i]);
            EXPECT_EQ(copy.time[i], c.expect.time[i]);
        }
    }
}

// Node 1 stored its pull after node 0 read the record: node 0's update keeps node 1's pair.
TEST_F(UpdatePrTest, UpdateAppliesToTheRecordAsStoredNow)
{
    // Node 0's stale copy has time[1] 0. After node 1 stores time[1] 500, the update at time 900
    // must write pair 0 only, giving {900,500} both in the repository and in node0_copy.
    log_rec_t node0_copy{{0, 1}, {100, 0}};
    capture_stdout([&] { set_pr_table_entry_wuxo(K, &node0_copy, sizeof(node0_copy)); });
    log_rec_t node1_view{{0, 1}, {100, 500}};
    capture_stdout([&] { set_pr_table_entry_wuxo(K, &node1_view, sizeof(node1_view)); });
    mynode = 0;
    capture_stdout([&] { update_pr(&node0_copy, sizeof(node0_copy), K, &pd, 900); });
    log_rec_t stored = read_back();
    EXPECT_EQ(stored.time[0], 900);
    EXPECT_EQ(stored.time[1], 500);
    EXPECT_EQ(node0_copy.time[1], 500);  // the caller's copy holds what was written
}

TEST_F(UpdatePrTest, FailedWriteKeepsTheStoredRecord)
{
    log_rec_t rec{{0, 1}, {100, 0}};
    capture_stdout([&] { set_pr_table_entry_wuxo(K, &rec, sizeof(rec)); });
    // times=1 makes only the update's commit fail. The record keeps time[0] 100, not 900.
    add_fault("op=pr:commit code=15 times=1");
    mynode = 0;
    auto msgs = log_messages(capture_stdout([&] { update_pr(&rec, sizeof(rec), K, &pd, 900); }));
    EXPECT_EQ(msgs, std::vector<std::string>{"Failed to commit PR transaction.Key 502000A000000001 code 15"});
    EXPECT_EQ(read_back().time[0], 100);
}

// Node 1's pull is stored; node 0's update cannot check or read the record: writing node 0's copy
// would put node 1's pair back to what node 0 saw. The update fails and writes nothing.
TEST_F(UpdatePrTest, RecordThatCannotBeReadIsNotWrittenOver)
{
    struct Case {
        const char *fault;
        const char *line;
    } cases[] = {
        {"op=pr:exists code=11 times=1", "Failed to check key 502000A000000001. Code 11"},
        {"op=pr:read code=16 times=1", "Failed to read entry. Key 502000A000000001 code 16"},
    };
    // Each case stores node 1's view before its fault is added, so only the update meets the
    // fault.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        clear_faults();
        log_rec_t node0_copy{{0, 1}, {100, 0}};
        log_rec_t node1_view{{0, 1}, {100, 500}};
        capture_stdout([&] { set_pr_table_entry_wuxo(K, &node1_view, sizeof(node1_view)); });
        add_fault(c.fault);
        mynode = 0;
        auto msgs = log_messages(capture_stdout([&] { update_pr(&node0_copy, sizeof(node0_copy), K, &pd, 900); }));
        EXPECT_EQ(msgs, std::vector<std::string>{c.line});
        log_rec_t stored = read_back();
        // Both times are as node 1 stored them: node 0's stale time[1] of 0 did not reach the
        // repository.
        EXPECT_EQ(stored.time[0], 100);
        EXPECT_EQ(stored.time[1], 500);
    }
}
