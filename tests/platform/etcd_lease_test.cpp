// Leases on real members: a master's lease is renewed through any healthy member whatever the one
// in use does, a lost lease is signalled, and the client reaches members named in every form.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "etcd/etcd_client.h"
#include "etcd/etcd_lease.h"
#include "etcd/etcd_mastership.h"
#include "etcd_cluster.h"

using namespace wuxo_test;
using namespace std::chrono_literals;

namespace {

const char PREFIX[] = "/lease-test/";

// Samples `holding` every 50 ms for `span`: false as soon as it once was.
bool held_throughout(vlk::EtcdMastership &m, std::chrono::milliseconds span)
{
    auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
        if (!m.holding())
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return m.holding();
}

// The member the client uses first stalls (SIGSTOP), or is cut off from its peers while its
// clients still reach it, for two TTLs: the master's renewals go through the other members and
// it holds throughout. The member is the leader in half the cases (then an election comes first).
TEST(EtcdLeaseTest, AMasterHoldsThroughAStallOrACutOfTheMemberInUse)
{
    EtcdOptions options;
    options.peer_proxies = true;
    EtcdCluster etcd(3, options);
    ASSERT_TRUE(etcd.up());
    const auto ttl = vlk::EtcdMastership::DEFAULT_TTL;
    struct Case {
        const char *name;
        bool leader;  // the member in use is the leader, else a follower
        bool cut;     // cut off from its peers, else stopped
    };
    for (const Case &c : {Case{"follower stopped", false, false}, Case{"leader stopped", true, false},
                          Case{"follower cut off", false, true}, Case{"leader cut off", true, true}}) {
        int leader = etcd.leader();
        ASSERT_GE(leader, 0) << c.name;
        int in_use = c.leader ? leader : (leader + 1) % 3;
        std::vector<std::string> members = {etcd.endpoint(in_use)};
        for (int m = 0; m < 3; m++)
            if (m != in_use)
                members.push_back(etcd.endpoint(m));
        auto client = std::make_shared<vlk::EtcdClient>(members);
        vlk::EtcdMastership master(client, PREFIX, 0, ttl);
        master.wait_until_master();
        ASSERT_TRUE(master.holding()) << c.name;
        if (c.cut)
            etcd.cut(in_use);
        else
            etcd.pause(in_use);
        bool held = held_throughout(master, 2 * ttl);
        if (c.cut)
            etcd.mend(in_use);
        else
            etcd.resume(in_use);
        EXPECT_TRUE(held) << c.name;
        int64_t left = 0;
        EXPECT_TRUE(client->lease_time_to_live(master.lease_id(), &left).ok()) << c.name;
        EXPECT_GT(left, 0) << c.name;
        for (int m = 0; m < 3; m++)
            ASSERT_TRUE(etcd.wait_healthy(m, 20)) << c.name;
    }
}

// A lease revoked behind the keeper's back: the next renewal hears it is gone, the loss is
// signalled once, and the lease is no longer held.
TEST(EtcdLeaseTest, ALeaseGoneOnTheServerIsSignalledAsLost)
{
    EtcdCluster etcd(1);
    ASSERT_TRUE(etcd.up());
    auto client = std::make_shared<vlk::EtcdClient>(std::vector<std::string>{etcd.endpoint(0)});
    grpc::Status why;
    auto lease = vlk::EtcdLease::grant(client, 2s, &why);
    ASSERT_TRUE(lease) << why.error_message();
    std::atomic<int> losses{0};
    lease->on_loss([&] { losses++; });
    EXPECT_TRUE(lease->held());
    ASSERT_TRUE(client->lease_revoke(lease->id()).ok());
    auto until = std::chrono::steady_clock::now() + 5s;
    while (losses == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(losses, 1);
    EXPECT_FALSE(lease->held());
    int fired_late = 0;
    lease->on_loss([&] { fired_late++; });  // a callback given after the loss runs at once
    EXPECT_EQ(fired_late, 1);
}

// Members named by IPv6 address in brackets or by host name are reached; the client moves past a
// member that does not answer to the next one.
TEST(EtcdClientTest, MembersByIpv6AddressOrHostNameAreReached)
{
    EtcdOptions options;
    options.ipv6_clients = true;
    EtcdCluster etcd(1, options);
    ASSERT_TRUE(etcd.up());
    std::string port = etcd.endpoint(0).substr(etcd.endpoint(0).rfind(':') + 1);
    for (const std::vector<std::string> &members : std::vector<std::vector<std::string>>{
             {etcd.endpoint6(0)}, {"localhost:" + port}, {"[::1]:1", etcd.endpoint(0)}}) {
        vlk::EtcdClient client(members);
        etcdserverpb::PutRequest put;
        put.set_key(std::string(PREFIX) + members[0]);
        put.set_value("v");
        etcdserverpb::PutResponse put_resp;
        EXPECT_TRUE(client.put(put, &put_resp).ok()) << members[0];
        etcdserverpb::RangeRequest get;
        get.set_key(put.key());
        etcdserverpb::RangeResponse got;
        ASSERT_TRUE(client.range(get, &got).ok()) << members[0];
        EXPECT_EQ(got.kvs_size(), 1) << members[0];
    }
}

}  // namespace
