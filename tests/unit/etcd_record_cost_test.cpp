// What the collection record costs on a real etcd member, counted by the member itself (its gRPC
// handled-call counters): a record read is one Range, an update one Txn, and a slot whose drive is
// not due writes nothing. An update that starts from what this process last read still keeps what
// another node wrote meanwhile.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>

#include "env_guard.h"
#include "etcd/etcd_client.h"
#include "etcd_cluster.h"
#include "platform.h"
#include "step_fixture.h"

using namespace wuxo_test;

namespace {

// The member's count of KV calls of `method` it handled, whatever their outcome.
long handled_calls(const std::string &metrics, const std::string &method)
{
    long total = 0;
    std::istringstream lines(metrics);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("grpc_server_handled_total{", 0) != 0 ||
            line.find("grpc_method=\"" + method + "\"") == std::string::npos ||
            line.find("grpc_service=\"etcdserverpb.KV\"") == std::string::npos)
            continue;
        total += std::stol(line.substr(line.rfind(' ') + 1));
    }
    return total;
}

struct Calls {
    long txns, ranges;
};

class EtcdRecordCostTest : public StepTest {
protected:
    std::unique_ptr<EtcdCluster> etcd;
    EnvGuard env;
    void SetUp() override
    {
        StepTest::SetUp();
        etcd = std::make_unique<EtcdCluster>(1);
        ASSERT_TRUE(etcd->up());
        env.set("VLK_ETCD", etcd->endpoints().c_str());
        env.set("VLK_ETCD_PREFIX", "/cost/");
        vlk::reset_platform();
    }
    void TearDown() override
    {
        vlk::reset_platform();
        StepTest::TearDown();
    }
    Calls calls()
    {
        std::string m = etcd->metrics(0);
        return Calls{handled_calls(m, "Txn"), handled_calls(m, "Range")};
    }
    // The member's calls made by `work`.
    Calls cost_of(const std::function<void()> &work)
    {
        Calls before = calls();
        work();
        Calls after = calls();
        return Calls{after.txns - before.txns, after.ranges - before.ranges};
    }
};

TEST_F(EtcdRecordCostTest, ARecordReadIsOneRangeAnUpdateOneTxnAndASlotWithNothingDueWritesNothing)
{
    // The process has looked its table up and written through it once, as a running daemon has.
    store({{0, 1}, {clock.now() - 10 * 86400, 0}});

    struct Case {
        const char *what;
        std::function<void()> work;
        long txns, ranges;
    };
    std::vector<std::string> msgs;
    disk_t pd{};
    vlk::sim::fill_disk_record(sys.drives[0], &pd);
    const Case cases[] = {
        {"slot with nothing due", [&] { msgs = run_step(); }, 0, 1},
        {"record read",
         [&] {
             log_rec_t rec{{0, 1}, {0, 0}};
             vlk_u32 len = sizeof(rec);
             EXPECT_EQ(read_pr_table_wuxo(K, &rec, &len), 0);
         },
         0, 1},
        {"record update",
         [&] {
             log_rec_t rec{{0, 1}, {0, 0}};
             update_pr(&rec, sizeof(rec), K, &pd, clock.now());
         },
         1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Calls cost = cost_of(c.work);
        EXPECT_EQ(cost.txns, c.txns);
        EXPECT_EQ(cost.ranges, c.ranges);
    }
    EXPECT_TRUE(has(msgs, "Cycle not reached. Skipping"));
    EXPECT_EQ(stored().time[0], clock.now());
}

TEST_F(EtcdRecordCostTest, AnUpdateKeepsWhatAnotherNodeWroteSinceThisProcessReadTheRecord)
{
    store({{0, 1}, {clock.now() - 10 * 86400, 0}});
    EXPECT_EQ(stored().time[1], 0);  // what this process last read
    // Node 1 records its pull, behind this process's back.
    vlk::EtcdClient other({etcd->endpoint(0)});
    log_rec_t theirs{{0, 1}, {clock.now() - 10 * 86400, clock.now() - 5}};
    etcdserverpb::PutRequest put;
    put.set_key(std::string("/cost/e/wuxo") + '\0' + K);
    put.set_value(std::string(reinterpret_cast<const char *>(&theirs), sizeof(theirs)));
    etcdserverpb::PutResponse put_resp;
    ASSERT_TRUE(other.put(put, &put_resp).ok());

    disk_t pd{};
    vlk::sim::fill_disk_record(sys.drives[0], &pd);
    log_rec_t rec{{0, 1}, {0, 0}};
    time_t replaced = 0;
    Calls cost = cost_of([&] { EXPECT_EQ(record_pull_time(&rec, sizeof(rec), K, &pd, clock.now(), &replaced), 0); });
    log_rec_t now = stored();
    EXPECT_EQ(now.time[0], clock.now());
    EXPECT_EQ(now.time[1], clock.now() - 5);  // node 1's pull is kept
    EXPECT_EQ(replaced, clock.now() - 10 * 86400);
    EXPECT_EQ(cost.txns, 2);  // the commit that met node 1's change, and the one made afresh
}

}  // namespace
