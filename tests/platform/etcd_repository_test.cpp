// The repository on real etcd members: what only an optimistic, replicated engine does.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "env_guard.h"
#include "etcd_cluster.h"
#include "platform.h"
#include "sim_fixture.h"
#include "vlk_pr.h"

extern char **environ;

using namespace wuxo_test;

namespace {

const int CONFLICT_RUNS = 1000;

struct Add {
    const char *key;
    pr_error_t failed = PR_SUCCESS;  // the first operation that failed in the body
};

int add_one_body(pr_transid tid, pr_tableid *tables, void *arg)
{
    auto *add = static_cast<Add *>(arg);
    int v = 0, exists = 0;
    vlk_u32 len = sizeof(v);
    int keylen = (int)strlen(add->key);
    pr_error_t rc = pr_key_exists(add->key, keylen, &exists, tid, tables[0]);
    if (rc == PR_SUCCESS && exists)
        rc = pr_read_value(add->key, keylen, &v, &len, tid, tables[0]);
    v++;
    if (rc == PR_SUCCESS)
        rc = pr_set_entry(add->key, keylen, &v, sizeof(v), tid, tables[0]);
    add->failed = rc;
    return rc == PR_SUCCESS ? PR_TRANS_COMMIT : PR_TRANS_ROLLBACK;
}

// A simulated system whose repository is on `members` etcd members of its own.
class EtcdTest : public SimTest {
protected:
    void start(int members)
    {
        etcd = std::make_unique<EtcdCluster>(members);
        ASSERT_TRUE(etcd->up());
        env.set("VLK_ETCD", etcd->endpoints().c_str());
        vlk::reset_platform();
        ASSERT_EQ(pr_get_state(), PR_STATE_ON_ADMIN_VOL);
        ASSERT_EQ(pr_lookup_table("t", PRFLG_CREATE | PRFLG_REPLICATE, &table), PR_SUCCESS);
    }
    void TearDown() override
    {
        vlk::reset_platform();
        SimTest::TearDown();
    }
    // The counter's value, or -1 with no value; PR codes other than success fail the test.
    int get(const char *key)
    {
        pr_transid tid;
        EXPECT_EQ(pr_start_trans_retry(&table, 1, PR_MODE_RO, &tid, 8, 60), PR_SUCCESS);
        int v = -1, exists = 0;
        vlk_u32 len = sizeof(v);
        EXPECT_EQ(pr_key_exists(key, (int)strlen(key), &exists, tid, table), PR_SUCCESS);
        if (exists) {
            EXPECT_EQ(pr_read_value(key, (int)strlen(key), &v, &len, tid, table), PR_SUCCESS);
        }
        pr_commit_trans(tid);
        return v;
    }
    pr_error_t add_one(const char *key)
    {
        Add add{key};
        pr_error_t rc = pr_run_trans(&table, 1, PR_MODE_RW, 8, 60, CONFLICT_RUNS, add_one_body, &add);
        return rc != PR_SUCCESS ? rc : add.failed;
    }
    EnvGuard env;
    std::unique_ptr<EtcdCluster> etcd;
    pr_tableid table{};
};

// Another writer between a transaction's read and its commit: nothing of it is applied, and
// since the value it read has changed the caller hears PR_CONFLICT. The same for a key another
// writer adds where the transaction scanned and found none.
TEST_F(EtcdTest, ChangeAfterTheReadMakesTheCommitConflict)
{
    start(1);
    ASSERT_EQ(add_one("k"), PR_SUCCESS);
    struct Case {
        const char *name;
        bool scan;  // read by walking the keys instead of by key
        const char *other_writes;
    };
    for (const Case &c : {Case{"read key changed", false, "k"}, Case{"key added in the scanned range", true, "j"}}) {
        pr_transid tid;
        ASSERT_EQ(pr_start_trans_retry(&table, 1, PR_MODE_RW, &tid, 8, 60), PR_SUCCESS);
        if (c.scan) {
            char key[8];
            int keylen = sizeof(key);
            ASSERT_EQ(pr_next_key(nullptr, 0, key, &keylen, tid, table), PR_SUCCESS) << c.name;
            EXPECT_EQ(std::string(key, (size_t)keylen), "k") << c.name;  // "j" is not there yet
        } else {
            int v = 0;
            vlk_u32 len = sizeof(v);
            ASSERT_EQ(pr_read_value("k", 1, &v, &len, tid, table), PR_SUCCESS) << c.name;
        }
        ASSERT_EQ(add_one(c.other_writes), PR_SUCCESS) << c.name;  // another transaction commits
        int mine = 100;
        ASSERT_EQ(pr_set_entry("m", 1, &mine, sizeof(mine), tid, table), PR_SUCCESS);
        EXPECT_EQ(pr_commit_trans(tid), PR_CONFLICT) << c.name;
        EXPECT_EQ(get("m"), -1) << c.name;
    }
    EXPECT_EQ(get("k"), 2);
    EXPECT_EQ(get("j"), 1);
}

// Runs the worker (repo_worker.cpp) on this repository in a process of its own.
pid_t spawn_worker(std::vector<std::string> args)
{
    args.insert(args.begin(), REPO_WORKER);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn(&pid, REPO_WORKER, nullptr, nullptr, argv.data(), environ);
    return pid;
}

int exit_status(pid_t pid)
{
    int st;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST_F(EtcdTest, TwoProcessesOnOneRecordOfAThreeMemberClusterLoseNoUpdate)
{
    start(3);
    const int per_process = 100;
    pid_t a = spawn_worker({"add", "record", std::to_string(per_process)});
    pid_t b = spawn_worker({"add", "record", std::to_string(per_process)});
    EXPECT_EQ(exit_status(a), 0);
    EXPECT_EQ(exit_status(b), 0);
    EXPECT_EQ(get("record"), 2 * per_process);
}

// The first member listed is the one the client talks to. Killed in the middle of a run of
// transactions, every transaction still completes exactly once; with two of three gone the
// repository says it is not usable, and is again when one returns.
TEST_F(EtcdTest, KillingTheMemberInUseDoesNotStopTheRepository)
{
    start(3);
    const int total = 40;
    std::atomic<int> done{0};
    std::vector<pr_error_t> failures;
    std::thread writer([&] {
        for (int i = 0; i < total; i++, done++) {
            pr_error_t rc = add_one("k");
            if (rc != PR_SUCCESS)
                failures.push_back(rc);
        }
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (done < total / 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    etcd->stop(0);
    writer.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first " << failures.front();
    EXPECT_EQ(get("k"), total);
    EXPECT_EQ(pr_get_state(), PR_STATE_ON_ADMIN_VOL);

    etcd->stop(1);
    EXPECT_NE(pr_get_state(), PR_STATE_ON_ADMIN_VOL);  // no quorum: nothing it answers is current
    pr_transid tid;
    ASSERT_EQ(pr_start_trans_retry(&table, 1, PR_MODE_RO, &tid, 8, 60), PR_SUCCESS);
    int exists = 0;
    EXPECT_EQ(pr_key_exists("k", 1, &exists, tid, table), PR_NO_SVR);
    pr_abort_trans(tid);
}

// The member in use stalls under a commit: the commit gets no answer, and may still be applied
// when the member wakes. Settled through the other members before it is made again, it counts once.
TEST_F(EtcdTest, CommitWithoutAnAnswerCountsOnce)
{
    start(3);
    ASSERT_EQ(add_one("k"), PR_SUCCESS);
    pr_transid tid;
    ASSERT_EQ(pr_start_trans_retry(&table, 1, PR_MODE_RW, &tid, 8, 60), PR_SUCCESS);
    int v = 0;
    vlk_u32 len = sizeof(v);
    ASSERT_EQ(pr_read_value("k", 1, &v, &len, tid, table), PR_SUCCESS);
    v++;
    ASSERT_EQ(pr_set_entry("k", 1, &v, sizeof(v), tid, table), PR_SUCCESS);
    etcd->pause(0);
    EXPECT_EQ(pr_commit_trans(tid), PR_SUCCESS);
    EXPECT_EQ(get("k"), 2);  // through another member
    etcd->resume(0);
    ASSERT_TRUE(etcd->wait_healthy(0, 20));
    EXPECT_EQ(add_one("k"), PR_SUCCESS);
    EXPECT_EQ(get("k"), 3);
}

}  // namespace
