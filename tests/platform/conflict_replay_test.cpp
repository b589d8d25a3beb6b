// Optimistic repository engines: a commit that meets a conflict is replayed by the layer while
// what the transaction read is unchanged, and handed back as PR_CONFLICT when it changed.
#include <gtest/gtest.h>

#include "memory_engine.h"
#include "repo/replaying_repository.h"
#include "sim_fixture.h"
#include "vlk_pr.h"

using namespace wuxo_test;

namespace {

class ConflictReplayTest : public ::testing::Test {
protected:
    MemoryEngine *engine = new MemoryEngine;
    vlk::ReplayingRepository repo{std::unique_ptr<vlk::Repository>(engine)};
    pr_tableid table{};
    pr_transid tid{};

    void SetUp() override
    {
        repo.lookup_table("wuxo", PRFLG_CREATE, &table);
        engine->write_elsewhere("K", "old");
    }
    // The daemon's shape of transaction: check the key, read it, write what the read implies.
    std::string read_then_write(const std::string &suffix)
    {
        repo.start_trans(&table, 1, PR_MODE_RW, &tid, 0, 0);
        int exists = 0;
        repo.key_exists("K", 1, &exists, tid, table);
        char buf[32] = {};
        vlk_u32 len = sizeof(buf);
        repo.read_value("K", 1, buf, &len, tid, table);
        std::string next = std::string(buf, len) + suffix;
        repo.set_entry("K", 1, next.data(), (vlk_u32)next.size(), tid, table);
        return next;
    }
};

TEST_F(ConflictReplayTest, ConflictOverUnchangedReadsIsReplayedAndCommits)
{
    read_then_write("+mine");
    engine->forced_conflicts = 1;
    EXPECT_EQ(repo.commit(tid), PR_SUCCESS);
    EXPECT_EQ(engine->commits, 2);
    EXPECT_EQ(engine->entries["K"].value, "old+mine");
}

TEST_F(ConflictReplayTest, ReadChangedByAnotherNodeIsHandedBackAndNothingIsWritten)
{
    read_then_write("+mine");
    engine->write_elsewhere("K", "theirs");
    EXPECT_EQ(repo.commit(tid), PR_CONFLICT);
    EXPECT_EQ(engine->entries["K"].value, "theirs");
    EXPECT_EQ(engine->commits, 1);  // a replay would read "theirs": not tried
}

TEST_F(ConflictReplayTest, ReplaysAreBounded)
{
    read_then_write("+mine");
    engine->forced_conflicts = 1000;
    EXPECT_EQ(repo.commit(tid), PR_CONFLICT);
    EXPECT_EQ(engine->commits, 1 + vlk::ReplayingRepository::CONFLICT_REPLAYS);
    EXPECT_EQ(engine->entries["K"].value, "old");
}

TEST_F(ConflictReplayTest, AbortedTransactionIsNotReplayedLater)
{
    read_then_write("+mine");
    EXPECT_EQ(repo.abort(tid), PR_SUCCESS);
    read_then_write("+again");
    EXPECT_EQ(repo.commit(tid), PR_SUCCESS);
    EXPECT_EQ(engine->entries["K"].value, "old+again");
}

// The composed platform: SQLite behind the fault wrapper behind the replay. A commit that a fault
// answers with PR_CONFLICT is replayed on SQLite.
class ComposedConflictTest : public SimTest {
protected:
    pr_tableid table{};
    void SetUp() override
    {
        SimTest::SetUp();
        ASSERT_EQ(pr_lookup_table("t", PRFLG_CREATE, &table), PR_SUCCESS);
    }
    void TearDown() override
    {
        pr_release_table(table);
        SimTest::TearDown();
    }
    int write_and_commit(int value)
    {
        pr_transid t;
        if (int rc = pr_start_trans_retry(&table, 1, PR_MODE_RW, &t, 8, 60))
            return rc;
        int exists = 0;
        pr_key_exists("k", 1, &exists, t, table);
        pr_set_entry("k", 1, &value, sizeof(value), t, table);
        return pr_commit_trans(t);
    }
    int stored()
    {
        pr_transid t;
        pr_start_trans_retry(&table, 1, PR_MODE_RO, &t, 8, 60);
        int v = -1;
        vlk_u32 len = sizeof(v);
        pr_read_value("k", 1, &v, &len, t, table);
        pr_abort_trans(t);
        return v;
    }
};

TEST_F(ComposedConflictTest, OneConflictAtCommitIsReplayed)
{
    add_fault("op=pr:commit code=21 times=1");
    EXPECT_EQ(write_and_commit(7), PR_SUCCESS);
    EXPECT_EQ(stored(), 7);
}

TEST_F(ComposedConflictTest, EndlessConflictsFailTheCommitAndLeaveNothing)
{
    add_fault("op=pr:commit code=21");
    EXPECT_EQ(write_and_commit(7), PR_CONFLICT);
    clear_faults();
    EXPECT_EQ(stored(), -1);
}

}  // namespace
