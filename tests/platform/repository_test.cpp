// The SQLite repository: transactions, isolation between processes, bounds and codes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform.h"
#include "sim_fixture.h"
#include "vlk_pr.h"

using namespace wuxo_test;

// One read-modify-write transaction adding 1 to a counter; the first failing step's code, or 0.
static int add_one(pr_tableid table, const std::string &key)
{
    pr_transid tid;
    int rc = pr_start_trans_retry(&table, 1, PR_MODE_RW, &tid, 100, 60);
    if (rc != PR_SUCCESS)
        return rc;
    int v = 0, exists = 0;
    vlk_u32 len = sizeof(v);
    pr_key_exists(key.data(), (int)key.size(), &exists, tid, table);
    if (exists)
        pr_read_value(key.data(), (int)key.size(), &v, &len, tid, table);
    v++;
    rc = pr_set_entry(key.data(), (int)key.size(), &v, sizeof(v), tid, table);
    if (rc != PR_SUCCESS) {
        pr_abort_trans(tid);
        return rc;
    }
    return pr_commit_trans(tid);
}

// In a forked child: a process of its own, with an open read-write transaction on table "t".
static pr_transid start_in_own_process(pr_tableid *t)
{
    vlk::reset_platform();
    pr_transid x{};
    pr_lookup_table("t", PRFLG_CREATE, t);
    pr_start_trans_retry(t, 1, PR_MODE_RW, &x, 8, 60);
    return x;
}

class RepositoryTest : public SimTest {
protected:
    pr_tableid table{};
    void SetUp() override
    {
        SimTest::SetUp();
        ASSERT_EQ(pr_get_state(), PR_STATE_ON_ADMIN_VOL);
        ASSERT_EQ(pr_lookup_table("t", PRFLG_CREATE | PRFLG_REPLICATE, &table), PR_SUCCESS);
    }
    void TearDown() override
    {
        pr_release_table(table);
        SimTest::TearDown();
    }
    int get(const std::string &key)
    {
        pr_transid tid;
        EXPECT_EQ(pr_start_trans_retry(&table, 1, PR_MODE_RO, &tid, 8, 60), PR_SUCCESS);
        int v = -1, exists = 0;
        vlk_u32 len = sizeof(v);
        pr_key_exists(key.data(), (int)key.size(), &exists, tid, table);
        if (exists)
            pr_read_value(key.data(), (int)key.size(), &v, &len, tid, table);
        pr_commit_trans(tid);
        return v;
    }
    void increment(const std::string &key) { ASSERT_EQ(add_one(table, key), PR_SUCCESS); }
};

TEST_F(RepositoryTest, UncommittedTransactionLeavesNoTrace)
{
    pr_transid tid;
    ASSERT_EQ(pr_start_trans_retry(&table, 1, PR_MODE_RW, &tid, 8, 60), PR_SUCCESS);
    int v = 5;
    ASSERT_EQ(pr_set_entry("k", 1, &v, sizeof(v), tid, table), PR_SUCCESS);
    ASSERT_EQ(pr_abort_trans(tid), PR_SUCCESS);
    EXPECT_EQ(get("k"), -1);

    // A process that dies inside its transaction.
    pid_t child = fork();
    if (child == 0) {
        pr_tableid t;
        pr_transid x = start_in_own_process(&t);
        int w = 9;
        pr_set_entry("k", 1, &w, sizeof(w), x, t);
        _exit(0);
    }
    int st;
    waitpid(child, &st, 0);
    EXPECT_EQ(get("k"), -1);
}

TEST_F(RepositoryTest, ProcessesSharingTheDatabaseLoseNoUpdate)
{
    const int per_process = 150;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; p++) {
        pid_t child = fork();
        if (child == 0) {
            vlk::reset_platform();
            pr_tableid t;
            if (pr_lookup_table("t", PRFLG_CREATE, &t) != PR_SUCCESS)
                _exit(2);
            std::string own = "own" + std::to_string(p);
            for (int i = 0; i < per_process; i++) {
                for (const std::string &key : {own, std::string("shared")})
                    if (add_one(t, key) != PR_SUCCESS)
                        _exit(3);
            }
            _exit(0);
        }
        children.push_back(child);
    }
    for (pid_t c : children) {
        int st;
        waitpid(c, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
    vlk::reset_platform();
    ASSERT_EQ(pr_lookup_table("t", PRFLG_CREATE, &table), PR_SUCCESS);
    EXPECT_EQ(get("own0"), per_process);
    EXPECT_EQ(get("own1"), per_process);
    EXPECT_EQ(get("shared"), 2 * per_process);
}

TEST_F(RepositoryTest, ReadNeverWritesPastTheCallersBuffer)
{
    increment("k");
    pr_transid tid;
    ASSERT_EQ(pr_start_trans_retry(&table, 1, PR_MODE_RW, &tid, 8, 60), PR_SUCCESS);
    unsigned char big[24];
    memset(big, 0xAB, sizeof(big));
    ASSERT_EQ(pr_set_entry("big", 3, big, sizeof(big), tid, table), PR_SUCCESS);
    unsigned char buf[16];
    memset(buf, 0, sizeof(buf));
    vlk_u32 len = 10;
    ASSERT_EQ(pr_read_value("big", 3, buf, &len, tid, table), PR_SUCCESS);
    EXPECT_EQ(len, 10u);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(buf[i], i < 10 ? 0xAB : 0) << i;
    pr_commit_trans(tid);
}

TEST_F(RepositoryTest, StatusCodes)
{
    pr_tableid missing;
    EXPECT_EQ(pr_lookup_table("nosuch", 0, &missing), PR_INVAL_NAME);
    pr_tableid bogus{};
    bogus.id = 999;
    EXPECT_EQ(pr_release_table(bogus), PR_INVAL_TABLEID);
    pr_transid tid;
    EXPECT_EQ(pr_start_trans_retry(&bogus, 1, PR_MODE_RW, &tid, 8, 60), PR_INVAL_TABLEID);
    ASSERT_EQ(pr_start_trans_retry(&table, 1, PR_MODE_RO, &tid, 8, 60), PR_SUCCESS);
    int v = 1;
    EXPECT_EQ(pr_set_entry("k", 1, &v, sizeof(v), tid, table), PR_READONLY_TRANS);
    EXPECT_EQ(pr_commit_trans(tid), PR_SUCCESS);
    EXPECT_EQ(pr_commit_trans(tid), PR_INVAL_TRANSID);
    int exists;
    EXPECT_EQ(pr_key_exists("k", 1, &exists, tid, table), PR_INVAL_TRANSID);
}

TEST_F(RepositoryTest, BusyDatabaseIsRetriedThenReported)
{
    // Another process holds a write transaction; a start with no retries fails as busy.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    if (child == 0) {
        pr_tableid t;
        pr_transid x = start_in_own_process(&t);
        char c = 1;
        (void)!write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        pr_commit_trans(x);
        _exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    pr_transid tid;
    EXPECT_EQ(pr_start_trans_retry(&table, 1, PR_MODE_RW, &tid, 0, 60), PR_TABLE_BUSY);
    (void)!write(release[1], &c, 1);
    int st;
    waitpid(child, &st, 0);
    ASSERT_EQ(pr_start_trans_retry(&table, 1, PR_MODE_RW, &tid, 0, 60), PR_SUCCESS);
    pr_commit_trans(tid);
}

// Two processes opening a database that does not exist yet both get a usable repository.
TEST(RepositoryStart, ProcessesStartingTogetherFindItReady)
{
    for (int round = 0; round < 10; round++) {
        std::string dir = make_temp_dir("wuxo-repo");
        setenv("VLK_PR_DB", (dir + "/repo.sqlite").c_str(), 1);
        std::vector<pid_t> children;
        for (int p = 0; p < 3; p++) {
            pid_t child = fork();
            if (child == 0) {
                vlk::reset_platform();
                _exit(pr_get_state() == PR_STATE_ON_ADMIN_VOL ? 0 : 1);
            }
            children.push_back(child);
        }
        for (pid_t c : children) {
            int st;
            waitpid(c, &st, 0);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "round " << round;
        }
        unsetenv("VLK_PR_DB");
        remove_tree(dir);
    }
}
