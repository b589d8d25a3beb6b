// The repository on real etcd members: what only an optimistic, replicated engine does.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "capture.h"
#include "env_guard.h"
#include "etcd/etcd_client.h"
#include "etcd/etcd_repository.h"
#include "etcd_cluster.h"
#include "etcd_space.h"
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
    void start(int members, EtcdOptions options = {})
    {
        etcd = std::make_unique<EtcdCluster>(members, std::move(options));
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
    enum Read { by_key, key_walk, whole_table };
    struct Case {
        const char *name;
        Read read;
        const char *other_writes;
    };
    for (const Case &c : {Case{"read key changed", by_key, "k"}, Case{"key added in the scanned range", key_walk, "j"},
                          Case{"key added to the table read whole", whole_table, "i"}}) {
        pr_transid tid;
        ASSERT_EQ(pr_start_trans_retry(&table, 1, PR_MODE_RW, &tid, 8, 60), PR_SUCCESS);
        if (c.read == key_walk) {
            char key[8];
            int keylen = sizeof(key);
            ASSERT_EQ(pr_next_key(nullptr, 0, key, &keylen, tid, table), PR_SUCCESS) << c.name;
            EXPECT_EQ(std::string(key, (size_t)keylen), "k") << c.name;  // "j" is not there yet
        } else if (c.read == whole_table) {
            int n = 0;
            auto count = [](const char *, int, const void *, vlk_u32, void *arg) { ++*static_cast<int *>(arg); };
            ASSERT_EQ(pr_read_entries(count, &n, tid, table), PR_SUCCESS) << c.name;
            EXPECT_EQ(n, 2) << c.name;  // "j" and "k"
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
    EXPECT_EQ(get("i"), 1);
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

// etcd refuses a commit outright: too many operations for one transaction, or no space left (its
// quota alarm raised). The commit fails at once, with one request, etcd's reason on standard error
// and a code that is not a conflict, so nothing replays it. Once space is freed and the alarm
// disarmed, commits go through again.
TEST_F(EtcdTest, RefusedCommitsFailAtOnceWithEtcdsReasonAndAreNotReplayed)
{
    EtcdOptions options;
    options.flags = {"--quota-backend-bytes=8388608"};
    start(1, options);
    ASSERT_EQ(add_one("k"), PR_SUCCESS);
    vlk::EtcdClient client({etcd->endpoint(0)});
    struct Case {
        const char *name;
        int writes;     // keys the transaction sets
        bool fill;      // fill etcd's quota first
        pr_error_t code;
        const char *reason;
    };
    for (const Case &c : {Case{"too many operations", 200, false, PR_FAIL, "too many operations in txn request"},
                          Case{"no space", 1, true, PR_AT_MAX_VALUES, "mvcc: database space exceeded"}}) {
        if (c.fill) {
            ASSERT_TRUE(fill_until_out_of_space(client, "/filler/")) << c.name;
        }
        pr_transid tid;
        ASSERT_EQ(pr_start_trans_retry(&table, 1, PR_MODE_RW, &tid, 8, 60), PR_SUCCESS);
        for (int i = 0; i < c.writes; i++) {
            std::string key = "w" + std::to_string(i);
            ASSERT_EQ(pr_set_entry(key.data(), (int)key.size(), &i, sizeof(i), tid, table), PR_SUCCESS);
        }
        long long requests = txn_requests(*etcd);
        auto began = std::chrono::steady_clock::now();
        pr_error_t rc = PR_SUCCESS;
        std::string err = capture_stderr([&] { rc = pr_commit_trans(tid); });
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        long long spent = txn_requests(*etcd) - requests;
        printf("%s: code %d after %.3f s and %lld Txn requests\n", c.name, rc, took, spent);
        EXPECT_EQ(rc, c.code) << c.name;
        EXPECT_LT(took, 1.0) << c.name;
        EXPECT_EQ(spent, 1) << c.name;
        EXPECT_NE(err.find("vlk: etcd refused a commit: "), std::string::npos) << c.name << ": " << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(get("w0"), -1) << c.name;
    }
    ASSERT_TRUE(free_space(client, *etcd, "/filler/"));
    EXPECT_EQ(add_one("k"), PR_SUCCESS);
    EXPECT_EQ(get("k"), 2);
}

// A commit whose answer is lost while etcd has no majority is settled only once etcd answers
// again: until then its caller waits (it might still apply when the majority returns), and only
// it: another commit made meanwhile gets its own answer. When the majority is back the first
// commit counts once, and the second, never sent, not at all.
TEST_F(EtcdTest, ACommitWithoutAnAnswerWaitsForEtcdAloneAndCountsOnce)
{
    start(3);
    ASSERT_EQ(add_one("k"), PR_SUCCESS);
    pr_transid lost;
    ASSERT_EQ(pr_start_trans_retry(&table, 1, PR_MODE_RW, &lost, 8, 60), PR_SUCCESS);
    int v = 0;
    vlk_u32 len = sizeof(v);
    ASSERT_EQ(pr_read_value("k", 1, &v, &len, lost, table), PR_SUCCESS);
    v++;
    ASSERT_EQ(pr_set_entry("k", 1, &v, sizeof(v), lost, table), PR_SUCCESS);
    etcd->stop(1);
    etcd->stop(2);
    etcd->pause(0);  // the member in use holds the commit unanswered
    auto first = std::async(std::launch::async, [&] { return pr_commit_trans(lost); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    etcd->resume(0);  // alone: it has no leader, and once it sees so it says so
    std::this_thread::sleep_for(std::chrono::seconds(3));

    pr_transid other;
    ASSERT_EQ(pr_start_trans_retry(&table, 1, PR_MODE_RW, &other, 8, 60), PR_SUCCESS);
    int m = 7;
    ASSERT_EQ(pr_set_entry("m", 1, &m, sizeof(m), other, table), PR_SUCCESS);
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(pr_commit_trans(other), PR_NO_SVR);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    printf("a second commit answered after %.1f s while the first waited\n", took);
    EXPECT_LT(took, 10.0);
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    ASSERT_TRUE(etcd->restart(1));
    ASSERT_TRUE(etcd->restart(2));
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(first.get(), PR_SUCCESS);
    EXPECT_EQ(get("k"), 2);
    EXPECT_EQ(get("m"), -1);
}

// A process killed in the middle of its commits leaves nothing under commits/: what it wrote
// there went with its lease.
TEST_F(EtcdTest, AKilledProcessLeavesNoCommitKeysBehind)
{
    start(1);
    vlk::EtcdClient client({etcd->endpoint(0)});
    auto commit_keys = [&] {
        etcdserverpb::RangeRequest all;
        all.set_key(std::string(1, '\0'));
        all.set_range_end(std::string(1, '\0'));  // every key
        all.set_keys_only(true);
        etcdserverpb::RangeResponse resp;
        EXPECT_TRUE(client.range(all, &resp).ok());
        int n = 0;
        for (const auto &kv : resp.kvs())
            n += kv.key().find("/commits/") != std::string::npos ? 1 : 0;
        return n;
    };
    pid_t worker = spawn_worker({"add", "record", "100000"});
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (commit_keys() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(commit_keys(), 0);
    kill(worker, SIGKILL);
    exit_status(worker);
    until = std::chrono::steady_clock::now() + std::chrono::seconds(25);  // the repository's lease is 10 s
    while (commit_keys() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(commit_keys(), 0);
    EXPECT_GT(get("record"), 0);
}

}  // namespace

namespace {

// Tables are looked up in etcd once per process. A repository wiped since then gets its table back
// with the next write, so that what is written is found by every process as before; and a
// repository on another prefix knows none of this one's tables.
TEST_F(EtcdTest, ATableLookedUpOnceStillFollowsAWipedRepositoryAndItsOwnPrefix)
{
    start(1);
    ASSERT_EQ(add_one("k"), PR_SUCCESS);
    vlk::EtcdClient client({etcd->endpoint(0)});
    etcdserverpb::TxnRequest wipe;
    auto *all = wipe.add_success()->mutable_request_delete_range();
    all->set_key(std::string(1, '\0'));
    all->set_range_end(std::string(1, '\0'));  // every key
    etcdserverpb::TxnResponse wiped;
    ASSERT_TRUE(client.txn(wipe, &wiped).ok());

    ASSERT_EQ(add_one("k"), PR_SUCCESS);  // the table as this process knows it
    vlk::reset_platform();                // a process that looks it up afresh, without creating it
    ASSERT_EQ(pr_lookup_table("t", 0, &table), PR_SUCCESS);
    EXPECT_EQ(get("k"), 1);

    auto shared = std::make_shared<vlk::EtcdClient>(std::vector<std::string>{etcd->endpoint(0)});
    vlk::EtcdRepository here(shared, "/here/"), there(shared, "/there/");
    pr_tableid id;
    ASSERT_EQ(here.lookup_table("t", PRFLG_CREATE, &id), PR_SUCCESS);
    EXPECT_EQ(there.lookup_table("t", 0, &id), PR_INVAL_NAME);
}

// A table larger than one answer may be (gRPC's 4 MiB) is read whole all the same, in pages.
TEST_F(EtcdTest, ATableLargerThanOneAnswerIsReadInPages)
{
    start(1);
    const int ENTRIES = 6;
    constexpr size_t VALUE = 1000 * 1000;  // one entry per commit stays under etcd's 1.5 MiB request limit
    for (int i = 0; i < ENTRIES; i++) {
        pr_transid tid;
        ASSERT_EQ(pr_start_trans_retry(&table, 1, PR_MODE_RW, &tid, 8, 60), PR_SUCCESS);
        std::string key = "big" + std::to_string(i), value(VALUE, (char)('a' + i));
        ASSERT_EQ(pr_set_entry(key.data(), (int)key.size(), value.data(), (vlk_u32)value.size(), tid, table),
                  PR_SUCCESS);
        ASSERT_EQ(pr_commit_trans(tid), PR_SUCCESS);
    }
    std::vector<std::string> read;
    auto keep = [](const char *key, int keylen, const void *value, vlk_u32 len, void *arg) {
        std::string v(static_cast<const char *>(value), len);
        bool whole = len == VALUE && v.find_first_not_of(v[0]) == std::string::npos;
        static_cast<std::vector<std::string> *>(arg)->push_back(std::string(key, (size_t)keylen) + ":" +
                                                                (whole ? std::string(1, v[0]) : "cut"));
    };
    pr_transid tid;
    ASSERT_EQ(pr_start_trans_retry(&table, 1, PR_MODE_RO, &tid, 8, 60), PR_SUCCESS);
    ASSERT_EQ(pr_read_entries(keep, &read, tid, table), PR_SUCCESS);
    pr_abort_trans(tid);
    EXPECT_EQ(read, (std::vector<std::string>{"big0:a", "big1:b", "big2:c", "big3:d", "big4:e", "big5:f"}));
}

}  // namespace
