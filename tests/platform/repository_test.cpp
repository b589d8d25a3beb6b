// The repository engines: transactions, isolation between processes, bounds and codes. The
// same suite runs on SQLite and on a real single-member etcd; the engine-specific cases follow it.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include "env_guard.h"
#include "etcd_cluster.h"
#include "platform.h"
#include "sim_fixture.h"
#include "vlk_pr.h"

extern char **environ;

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

// Runs the worker in a process of its own on the repository this one uses; its exit status.
static int run_worker(std::vector<std::string> args)
{
    args.insert(args.begin(), REPO_WORKER);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, REPO_WORKER, nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int st;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Reads a counter in a read-only transaction; -1 when the key has no value.
static int read_counter(pr_tableid table, const std::string &key)
{
    pr_transid tid;
    EXPECT_EQ(pr_start_trans_retry(&table, 1, PR_MODE_RO, &tid, 8, 60), PR_SUCCESS);
    int v = -1, exists = 0;
    vlk_u32 len = sizeof(v);
    EXPECT_EQ(pr_key_exists(key.data(), (int)key.size(), &exists, tid, table), PR_SUCCESS);
    if (exists) {
        EXPECT_EQ(pr_read_value(key.data(), (int)key.size(), &v, &len, tid, table), PR_SUCCESS);
    }
    pr_commit_trans(tid);
    return v;
}

// The table "t" open on a repository engine: SQLite in the simulated system's directory, or etcd
// (a single member of its own) under the default prefix of the simulated system.
class RepositoryTest : public SimTest, public ::testing::WithParamInterface<const char *> {
protected:
    pr_tableid table{};
    std::unique_ptr<EtcdCluster> etcd;
    std::unique_ptr<EnvGuard> env;
    void SetUp() override
    {
        SimTest::SetUp();
        env = std::make_unique<EnvGuard>();
        if (std::string(GetParam()) == "etcd") {
            etcd = std::make_unique<EtcdCluster>(1);
            ASSERT_TRUE(etcd->up());
            env->set("VLK_ETCD", etcd->endpoints().c_str());
            vlk::reset_platform();
        }
        ASSERT_EQ(pr_get_state(), PR_STATE_ON_ADMIN_VOL);
        ASSERT_EQ(pr_lookup_table("t", PRFLG_CREATE | PRFLG_REPLICATE, &table), PR_SUCCESS);
    }
    void TearDown() override
    {
        pr_release_table(table);
        SimTest::TearDown();
        vlk::reset_platform();
        env.reset();
    }
    int get(const std::string &key) { return read_counter(table, key); }
    void increment(const std::string &key) { ASSERT_EQ(add_one(table, key), PR_SUCCESS); }
    void put(pr_transid tid, const std::string &key, int v)
    {
        ASSERT_EQ(pr_set_entry(key.data(), (int)key.size(), &v, sizeof(v), tid, table), PR_SUCCESS);
    }
};

INSTANTIATE_TEST_SUITE_P(Sqlite, RepositoryTest, ::testing::Values("sqlite"));
INSTANTIATE_TEST_SUITE_P(Etcd, RepositoryTest, ::testing::Values("etcd"));

TEST_P(RepositoryTest, UncommittedTransactionLeavesNoTrace)
{
    pr_transid tid;
    ASSERT_EQ(pr_start_trans_retry(&table, 1, PR_MODE_RW, &tid, 8, 60), PR_SUCCESS);
    put(tid, "k", 5);
    ASSERT_EQ(pr_abort_trans(tid), PR_SUCCESS);
    EXPECT_EQ(get("k"), -1);

    // A process that dies inside its transaction.
    EXPECT_EQ(run_worker({"die", "k"}), 0);
    EXPECT_EQ(get("k"), -1);
}

TEST_P(RepositoryTest, ProcessesSharingTheRepositoryLoseNoUpdate)
{
    const int per_process = 100;
    std::vector<std::thread> workers;
    int status[2] = {-1, -1};
    for (int p = 0; p < 2; p++)
        workers.emplace_back([&status, p] {
            // Each process adds to its own key and to the shared one, interleaved.
            status[p] = run_worker({"add", "shared", std::to_string(per_process)}) |
                        run_worker({"add", "own" + std::to_string(p), std::to_string(per_process)});
        });
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(status[0], 0);
    EXPECT_EQ(status[1], 0);
    EXPECT_EQ(get("own0"), per_process);
    EXPECT_EQ(get("own1"), per_process);
    EXPECT_EQ(get("shared"), 2 * per_process);
}

TEST_P(RepositoryTest, ReadNeverWritesPastTheCallersBuffer)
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
    EXPECT_EQ(pr_commit_trans(tid), PR_SUCCESS);
}

TEST_P(RepositoryTest, StatusCodes)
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
    vlk_u32 len = sizeof(v);
    EXPECT_EQ(pr_read_value("k", 1, &v, &len, tid, table), PR_INVAL_KEY);  // no value
    EXPECT_EQ(pr_commit_trans(tid), PR_SUCCESS);
    EXPECT_EQ(pr_commit_trans(tid), PR_INVAL_TRANSID);
    int exists;
    EXPECT_EQ(pr_key_exists("k", 1, &exists, tid, table), PR_INVAL_TRANSID);
}

// Keys in byte order, the transaction's own new keys among them, and no key of another table
// (one whose name the first's starts with).
TEST_P(RepositoryTest, NextKeyWalksTheTableInByteOrder)
{
    pr_tableid other;
    ASSERT_EQ(pr_lookup_table("tt", PRFLG_CREATE, &other), PR_SUCCESS);
    pr_transid tid;
    ASSERT_EQ(pr_start_trans_retry(&other, 1, PR_MODE_RW, &tid, 8, 60), PR_SUCCESS);
    int v = 1;
    ASSERT_EQ(pr_set_entry("a", 1, &v, sizeof(v), tid, other), PR_SUCCESS);
    ASSERT_EQ(pr_commit_trans(tid), PR_SUCCESS);
    for (const char *k : {"b", "a\xff", "\x01"})
        increment(k);

    ASSERT_EQ(pr_start_trans_retry(&table, 1, PR_MODE_RW, &tid, 8, 60), PR_SUCCESS);
    put(tid, "ab", 2);  // not committed yet, but this transaction's
    std::vector<std::string> walked;
    char key[8];
    int keylen = sizeof(key);
    pr_error_t rc = pr_next_key(nullptr, 0, key, &keylen, tid, table);
    while (rc == PR_SUCCESS) {
        walked.emplace_back(key, (size_t)keylen);
        std::string prev = walked.back();
        keylen = sizeof(key);
        rc = pr_next_key(prev.data(), (int)prev.size(), key, &keylen, tid, table);
    }
    EXPECT_EQ(rc, PR_NO_MORE_KEYS);
    EXPECT_EQ(walked, (std::vector<std::string>{"\x01", "ab", "a\xff", "b"}));
    keylen = 1;
    EXPECT_EQ(pr_next_key(nullptr, 0, key, &keylen, tid, table), PR_SUCCESS);  // "\x01" fits
    keylen = 1;
    EXPECT_EQ(pr_next_key("\x01", 1, key, &keylen, tid, table), PR_INVAL_KEY);  // "ab" does not

    // Read whole, the table is what the walk and a read of each key give, its own write included.
    std::vector<std::pair<std::string, int>> entries, walked_values;
    auto keep = [](const char *k, int klen, const void *value, vlk_u32 len, void *arg) {
        int v = -1;
        if (len == sizeof(v))
            memcpy(&v, value, sizeof(v));
        static_cast<decltype(entries) *>(arg)->emplace_back(std::string(k, (size_t)klen), v);
    };
    ASSERT_EQ(pr_read_entries(keep, &entries, tid, table), PR_SUCCESS);
    for (const std::string &k : walked) {
        int v = -1;
        vlk_u32 len = sizeof(v);
        EXPECT_EQ(pr_read_value(k.data(), (int)k.size(), &v, &len, tid, table), PR_SUCCESS);
        walked_values.emplace_back(k, v);
    }
    EXPECT_EQ(entries, walked_values);
    EXPECT_EQ(entries[1], (std::pair<std::string, int>{"ab", 2}));
    EXPECT_EQ(pr_commit_trans(tid), PR_SUCCESS);
    pr_release_table(other);
}

// SQLite takes the write lock at the start: a second writer waits, then hears busy.
class SqliteRepositoryTest : public SimTest {
protected:
    pr_tableid table{};
    void SetUp() override
    {
        SimTest::SetUp();
        ASSERT_EQ(pr_lookup_table("t", PRFLG_CREATE | PRFLG_REPLICATE, &table), PR_SUCCESS);
    }
};

TEST_F(SqliteRepositoryTest, BusyDatabaseIsRetriedThenReported)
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
        setenv("VLK_SIM_DIR", dir.c_str(), 1);  // the other pieces need a directory to be composed at all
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
        unsetenv("VLK_SIM_DIR");
        remove_tree(dir);
    }
}
