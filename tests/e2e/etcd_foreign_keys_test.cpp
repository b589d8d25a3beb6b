// Keys on a shared etcd that are not this system's own doing: forged or leftover keys among the
// campaign keys, and a second system started with its keys inside the first one's. Neither may
// keep a daemon from its work or make a tool name a node that does not exist.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "daemon_env.h"
#include "env_guard.h"
#include "etcd/etcd_client.h"
#include "etcd_cluster.h"

using namespace wuxo_e2e;

namespace {

const char *A = "502000A000000A00";
const char PREFIX[] = "/foreign-keys/";

std::function<bool(const std::string &)> has(const std::string &text)
{
    return [text](const std::string &o) { return count(o, text) > 0; };
}

class EtcdForeignKeys : public ::testing::Test {
protected:
    wuxo_test::EtcdCluster etcd{1};
    wuxo_test::EnvGuard env;
    std::unique_ptr<vlk::EtcdClient> client;
    SimSystem s;
    void SetUp() override
    {
        ASSERT_TRUE(etcd.up());
        env.set("VLK_ETCD", etcd.endpoints().c_str());
        env.set("VLK_ETCD_PREFIX", PREFIX);
        client = std::make_unique<vlk::EtcdClient>(std::vector<std::string>{etcd.endpoint(0)});
        s.sim({"create", "nodes=2", "cages=1", "drives=0"});
        s.sim({"drive", "add", std::string("wwn=") + A, "id=0", "vendor=VSIMDRV", "product=VX1000SAS12G0A01",
               "fw=KB03", "serial=SERA", "primary=0", "secondary=1"});
    }
    void put(const std::string &key, const std::string &value, int64_t lease = 0)
    {
        etcdserverpb::PutRequest req;
        req.set_key(key);
        req.set_value(value);
        req.set_lease(lease);
        etcdserverpb::PutResponse resp;
        ASSERT_TRUE(client->put(req, &resp).ok()) << key;
    }
};

// Older than any campaign: a lease-less key naming node 7, and a key named after a live lease and
// on it whose value is no node number.
TEST_F(EtcdForeignKeys, ForgedCampaignKeysNeitherHoldTheRoleNorNameTheMaster)
{
    int64_t lease = 0;
    ASSERT_TRUE(client->lease_grant(600, &lease).ok());
    char name[17];
    snprintf(name, sizeof(name), "%016llx", (unsigned long long)lease);
    put(std::string(PREFIX) + "master/zz-not-a-lease", "7");
    put(std::string(PREFIX) + "master/" + name, "node 7", lease);
    s.sim({"event", "drive_fw", std::string("wwn=") + A});

    auto started = std::chrono::steady_clock::now();
    std::unique_ptr<Daemon> n1 = s.start(1, {});
    ASSERT_TRUE(n1->wait_for(has("ACL event received. pd " + std::string(A) + ". drive_fw."), std::chrono::seconds(15)))
        << n1->out() << n1->err();
    printf("the daemon handled the queued event %.1f s after its start\n",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    EXPECT_EQ(count(n1->err(), "master/zz-not-a-lease is no candidate for master"), 1) << n1->err();
    EXPECT_EQ(count(n1->err(), std::string("master/") + name + " is no candidate for master"), 1) << n1->err();
    Result master = run({WUXOCTL_BIN, "master"}, s.env(0));
    EXPECT_EQ(master.status, 0) << master.err;
    EXPECT_EQ(master.out, "node 1 is master; this is node 0\n") << master.err;
}

// A second system whose keys would lie inside the first's (here its campaign keys' place) does
// not start: its daemon ends with exit status 2 and says why, and the first goes on as master.
TEST_F(EtcdForeignKeys, APrefixInsideAnotherSystemsIsRefusedAtStart)
{
    std::unique_ptr<Daemon> first = s.start(0, {});
    ASSERT_TRUE(first->wait_for(has("ACL handler is starting"))) << first->out() << first->err();

    SimSystem other;
    other.sim({"create", "nodes=1", "cages=1", "drives=0"});
    other.sim({"system", "serial=NESTED01"});
    auto e = other.env(0);
    e["VLK_ETCD_PREFIX"] = std::string(PREFIX) + "master/";
    Result nested = run({WUXO_BIN}, e, std::chrono::seconds(20));
    EXPECT_EQ(nested.status, 2) << nested.out << nested.err;
    EXPECT_NE(nested.err.find(std::string("vlk: etcd prefix ") + PREFIX + "master/ lies inside the keys of system"),
              std::string::npos)
        << nested.err;
    EXPECT_EQ(count(nested.out, "ACL handler is starting"), 0);

    Result master = run({WUXOCTL_BIN, "master"}, s.env(1));
    EXPECT_EQ(master.out, "node 0 is master; this is node 1\n") << master.err;
    EXPECT_TRUE(first->running());
    s.sim({"event", "drive_fw", std::string("wwn=") + A});
    EXPECT_TRUE(first->wait_for(has("ACL event received. pd " + std::string(A) + ". drive_fw."))) << first->out();
}

}  // namespace
