// Each node's last failed pull or stamp of a drive, kept in the repository's failure table: its
// time, reason and text, cleared by the next success of the same kind, even after a restart.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "core/metrics.h"
#include "core/outcome.h"
#include "core/settings.h"
#include "record/status_tables.h"
#include "sim_fixture.h"
#include "vlk_clock.h"

using namespace wuxo_test;

namespace {

const vlk_u64 W = 0x5000C50000000A01ull;
const char READ_FAILED[] = "Error transfering log data: Check Condition Medium Error: Unrecovered read error "
                           "(sense 03/11/00)";

class OutcomeTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        mynode = 0;
        metrics_init();
        load_failures();  // the table is empty: what an earlier test left in memory goes
    }
    // The failure table by key, as wuxoctl reads it.
    std::map<std::string, fail_rec_t> table()
    {
        std::map<std::string, fail_rec_t> out;
        EXPECT_EQ(scan_table(
                      FAILURE_TABLE_NAME,
                      [](const char *key, int keylen, const void *value, vlk_u32 len, void *arg) {
                          fail_rec_t rec;
                          ASSERT_EQ(len, sizeof(rec));
                          memcpy(&rec, value, sizeof(rec));
                          (*static_cast<std::map<std::string, fail_rec_t> *>(arg))[std::string(key, (size_t)keylen)] = rec;
                      },
                      &out),
                  0);
        return out;
    }
    static fail_rec_t failed_at(time_t t, int op, const char *text)
    {
        fail_rec_t rec;
        memset(&rec, 0, sizeof(rec));
        rec.f_time = t;
        rec.f_op = (vlk_u32)op;
        rec.f_reason = FAIL_LOG_SELECT;
        snprintf(rec.f_text, sizeof(rec.f_text), "%s", text);
        return rec;
    }
};

TEST_F(OutcomeTest, AFailedPullIsRecordedAndTheNextGoodPullClearsIt)
{
    report_pull(W, -1, 4096, 0, READ_FAILED);
    auto t = table();
    ASSERT_EQ(t.count("5000C50000000A01:0:pull"), 1u);
    fail_rec_t rec = t["5000C50000000A01:0:pull"];
    EXPECT_EQ(rec.f_time, vlk_time());
    EXPECT_EQ(rec.f_op, (vlk_u32)FAIL_OP_PULL);
    EXPECT_EQ(rec.f_reason, (vlk_u32)FAIL_READ);
    EXPECT_STREQ(rec.f_text, READ_FAILED);

    // A stamp's success is no pull's: the pull's failure stays.
    report_stamp(W, TE_PASS, FAIL_OTHER, "");
    EXPECT_EQ(table()["5000C50000000A01:0:pull"].f_time, rec.f_time);
    EXPECT_EQ(table().count("5000C50000000A01:0:stamp"), 0u);

    report_pull(W, 0, 4096, vlk_time(), "");
    t = table();
    EXPECT_EQ(t["5000C50000000A01:0:pull"].f_time, 0);
    EXPECT_STREQ(t["5000C50000000A01:0:pull"].f_text, "");
}

// What an earlier process recorded is read back at start: the first success clears it, and
// another node's entries are that node's.
TEST_F(OutcomeTest, AFailureFromBeforeARestartIsClearedByTheFirstSuccess)
{
    fail_rec_t mine = failed_at(1700000000, FAIL_OP_STAMP, "Error writing ACL page: no path to disk");
    fail_rec_t theirs = failed_at(1700000001, FAIL_OP_STAMP, "Error writing ACL page: no path to disk");
    ASSERT_EQ(set_failure_entry(W, 0, FAIL_OP_STAMP, &mine), 0);
    ASSERT_EQ(set_failure_entry(W, 1, FAIL_OP_STAMP, &theirs), 0);
    load_failures();
    report_stamp(W, TE_PASS, FAIL_OTHER, "");
    auto t = table();
    EXPECT_EQ(t["5000C50000000A01:0:stamp"].f_time, 0);
    EXPECT_EQ(t["5000C50000000A01:1:stamp"].f_time, 1700000001);
}

TEST(FailureReason, ByTheStepThatFailed)
{
    struct Case {
        const char *text;
        failure_reason_t reason;
    } cases[] = {
        {"Error initializing CDB: port missing", FAIL_NO_PATH},
        {"Error initializing CDB: request allocation failed", FAIL_OTHER},
        {"Error creating new error history snapshot. Msg: /dev/sg0: No such device", FAIL_SNAPSHOT},
        {READ_FAILED, FAIL_READ},
        {"Error clearing error history. Msg: Check Condition Not Ready", FAIL_CLEAR},
        {"Failed to create file /common/tmp/wuxo/x", FAIL_DUMP_FILE},
        {"Error occurred writing file x: No space left on device", FAIL_DUMP_FILE},
        {"Failed to close file x", FAIL_DUMP_FILE},
        // The first failure names the step, whatever came after it.
        {"Error transfering log data: /dev/sg0: No such deviceError clearing error history. Msg: x", FAIL_READ},
        {"", FAIL_OTHER},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(failure_reason_name(pull_failure_reason(c.text)), failure_reason_name(c.reason)) << c.text;
}

}  // namespace
