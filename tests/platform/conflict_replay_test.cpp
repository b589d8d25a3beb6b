// Optimistic repository engines: a commit that meets a conflict is replayed by the layer while
// what the transaction read is unchanged, and handed back as PR_CONFLICT when it changed.
#include <gtest/gtest.h>

#include <functional>

#include "memory_engine.h"
#include "repo/replaying_repository.h"
#include "repo/run_transaction.h"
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

// A body the layer runs again, in C form: the test's lambda behind the argument.
struct Body {
    std::function<int(pr_transid, pr_tableid *)> run;
    int runs = 0;
    static int call(pr_transid tid, pr_tableid *tables, void *arg)
    {
        auto *b = static_cast<Body *>(arg);
        b->runs++;
        return b->run(tid, tables);
    }
};

class RunTransactionTest : public ConflictReplayTest {
protected:
    // Reads K and writes it back with "+mine"; `meddle` runs between the read and the commit.
    void make_appender(Body &b, std::function<void(int run)> meddle)
    {
        b.run = [this, meddle, &b](pr_transid t, pr_tableid *tables) {
            char buf[32] = {};
            vlk_u32 len = sizeof(buf);
            repo.read_value("K", 1, buf, &len, t, tables[0]);
            std::string next = std::string(buf, len) + "+mine";
            repo.set_entry("K", 1, next.data(), (vlk_u32)next.size(), t, tables[0]);
            meddle(b.runs);
            return (int)PR_TRANS_COMMIT;
        };
    }
};

TEST_F(RunTransactionTest, ChangedReadRunsTheBodyAgainOnTheNewValue)
{
    Body b;
    make_appender(b, [this](int run) {
        if (run == 1)
            engine->write_elsewhere("K", "theirs");
    });
    EXPECT_EQ(vlk::run_transaction(repo, &table, 1, PR_MODE_RW, 0, 0, 2, Body::call, &b), PR_SUCCESS);
    EXPECT_EQ(b.runs, 2);
    EXPECT_EQ(engine->entries["K"].value, "theirs+mine");
}

TEST_F(RunTransactionTest, RunsAreBounded)
{
    Body b;
    make_appender(b, [this](int run) { engine->write_elsewhere("K", "theirs" + std::to_string(run)); });
    EXPECT_EQ(vlk::run_transaction(repo, &table, 1, PR_MODE_RW, 0, 0, 2, Body::call, &b), PR_CONFLICT);
    EXPECT_EQ(b.runs, 3);
    EXPECT_EQ(engine->entries["K"].value, "theirs3");
}

TEST_F(RunTransactionTest, RollbackTheBodyAsksForWritesNothing)
{
    Body b;
    b.run = [this](pr_transid t, pr_tableid *tables) {
        repo.set_entry("K", 1, "x", 1, t, tables[0]);
        return (int)PR_TRANS_ROLLBACK;
    };
    EXPECT_EQ(vlk::run_transaction(repo, &table, 1, PR_MODE_RW, 0, 0, 2, Body::call, &b), PR_SUCCESS);
    EXPECT_EQ(b.runs, 1);
    EXPECT_EQ(engine->entries["K"].value, "old");
    EXPECT_EQ(engine->commits, 0);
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

TEST_F(ComposedConflictTest, BodyRunAgainWhenReplaysDoNotCarryTheCommit)
{
    // The first commit and its three replays meet a conflict; the second run of the body commits.
    add_fault("op=pr:commit code=21 times=4");
    Body b;
    b.run = [](pr_transid t, pr_tableid *tables) {
        int v = 7;
        pr_set_entry("k", 1, &v, sizeof(v), t, tables[0]);
        return (int)PR_TRANS_COMMIT;
    };
    EXPECT_EQ(pr_run_trans(&table, 1, PR_MODE_RW, 8, 60, 2, Body::call, &b), PR_SUCCESS);
    EXPECT_EQ(b.runs, 2);
    EXPECT_EQ(stored(), 7);
}

}  // namespace
