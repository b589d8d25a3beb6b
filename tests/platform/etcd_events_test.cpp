// Mastership and the event queue on real etcd: one master at a time, the next taking over when it
// goes, a master that lost its lease fetching and acknowledging nothing more, a queue that
// survives a damaged sequence, and etcd's history left alone.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "env_guard.h"
#include "etcd/etcd_client.h"
#include "etcd/etcd_events.h"
#include "etcd/etcd_mastership.h"
#include "capture.h"
#include "etcd_cluster.h"
#include "platform.h"
#include "sim_fixture.h"
#include "vlk_evt.h"
#include "vlk_sys.h"

using namespace wuxo_test;
using namespace std::chrono_literals;

namespace {
const char PREFIX[] = "/wuxo-test/";

std::string acl_event(uint32_t type, uint64_t wwn)
{
    evt_acl_t e{};
    e.hdr.type = type;
    e.hdr.total_len = sizeof(e);
    e.acl_wwn = wwn;
    return std::string(reinterpret_cast<char *>(&e), sizeof(e));
}

uint64_t wwn_of(const evt_t *e)
{
    return reinterpret_cast<const evt_acl_t *>(e)->acl_wwn;
}
}  // namespace

// One etcd member; mastership and queues made directly, one per simulated node.
class EtcdMastershipTest : public ::testing::Test {
protected:
    EtcdCluster etcd{1};
    std::shared_ptr<vlk::EtcdClient> client;
    void SetUp() override
    {
        ASSERT_TRUE(etcd.up());
        client = std::make_shared<vlk::EtcdClient>(std::vector<std::string>{etcd.endpoint(0)});
    }
    // A node's daemon as far as etcd sees it: its campaign and its consumer of the queue.
    struct Node {
        std::shared_ptr<vlk::EtcdMastership> mastership;
        std::unique_ptr<vlk::EtcdEvents> queue;
        evt_consumer_handle_t handle = nullptr;
    };
    Node node(int n, const std::string &prefix = PREFIX)
    {
        Node d;
        d.mastership = std::make_shared<vlk::EtcdMastership>(client, prefix, n, std::chrono::seconds(2));
        d.queue = std::make_unique<vlk::EtcdEvents>(client, prefix, d.mastership);
        EXPECT_EQ(d.queue->get_handle(&d.handle, CONSUMER_ACL), EM_SUCCESS);
        return d;
    }
    // Puts `key` = `value`, on `lease` unless it is 0.
    void put(const std::string &key, const std::string &value, int64_t lease = 0)
    {
        etcdserverpb::PutRequest req;
        req.set_key(key);
        req.set_value(value);
        req.set_lease(lease);
        etcdserverpb::PutResponse resp;
        ASSERT_TRUE(client->put(req, &resp).ok()) << key;
    }
    int64_t lease(int64_t ttl_seconds = 600)
    {
        int64_t id = 0;
        EXPECT_TRUE(client->lease_grant(ttl_seconds, &id).ok());
        return id;
    }
    // Fetches and acknowledges every queued event as the master does; the WWNs in the order handed out.
    static std::vector<uint64_t> drain(Node &master)
    {
        std::vector<uint64_t> order;
        evt_t *e = nullptr;
        while (master.queue->get_next(master.handle, false, &e) == EM_SUCCESS) {
            order.push_back(wwn_of(e));
            EXPECT_EQ(master.queue->ack(master.handle, e), EM_SUCCESS);
            master.queue->release(e);
        }
        return order;
    }
};

TEST_F(EtcdMastershipTest, OneMasterAtATimeAndTheNextTakesOverWhenItGoes)
{
    auto first = node(0).mastership;
    EXPECT_EQ(first->master_node(), -1);  // nobody campaigns yet
    first->wait_until_master();
    EXPECT_TRUE(first->holding());
    etcdserverpb::RangeRequest candidates;  // one key of one lease: no campaign left behind
    candidates.set_key(std::string(PREFIX) + "master/");
    candidates.set_range_end(vlk::etcd_prefix_end(candidates.key()));
    candidates.set_count_only(true);
    etcdserverpb::RangeResponse found;
    ASSERT_TRUE(client->range(candidates, &found).ok());
    EXPECT_EQ(found.count(), 1);
    auto second = node(1).mastership;
    auto waiting = std::async(std::launch::async, [&] { second->wait_until_master(); });
    EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout);
    EXPECT_EQ(second->master_node(), 0);
    EXPECT_FALSE(second->holding());

    first.reset();  // resigns: its lease is revoked
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(second->holding());
    EXPECT_EQ(second->master_node(), 1);
}

// The master's lease ends under it (as when its process stalled past the TTL): the next node takes
// over, the old master can neither acknowledge what it fetched nor fetch more, and the new master
// is given the event that was fetched and never acknowledged.
TEST_F(EtcdMastershipTest, AMasterThatLostItsLeaseHandsItsEventsToTheNext)
{
    Node old_master = node(0);
    old_master.mastership->wait_until_master();
    old_master.queue->post(CONSUMER_ACL, acl_event(64, 1));
    old_master.queue->post(CONSUMER_ACL, acl_event(568, 2));
    evt_t *fetched = nullptr;
    ASSERT_EQ(old_master.queue->get_next(old_master.handle, false, &fetched), EM_SUCCESS);
    EXPECT_EQ(wwn_of(fetched), 1u);

    Node new_master = node(1);
    auto taking_over = std::async(std::launch::async, [&] { new_master.mastership->wait_until_master(); });
    ASSERT_TRUE(client->lease_revoke(old_master.mastership->lease_id()).ok());
    ASSERT_EQ(taking_over.wait_for(10s), std::future_status::ready);

    EXPECT_EQ(old_master.queue->ack(old_master.handle, fetched), EM_INVAL);  // fenced: its master key is gone
    old_master.queue->release(fetched);
    evt_t *e = nullptr;
    EXPECT_EQ(old_master.queue->get_next(old_master.handle, false, &e), EM_EIO);
    EXPECT_EQ(old_master.queue->get_next(old_master.handle, true, &e), EM_EIO);

    for (uint64_t wwn : {1u, 2u}) {
        ASSERT_EQ(new_master.queue->get_next(new_master.handle, false, &e), EM_SUCCESS);
        EXPECT_EQ(wwn_of(e), wwn);
        EXPECT_EQ(new_master.queue->ack(new_master.handle, e), EM_SUCCESS);
        new_master.queue->release(e);
    }
    EXPECT_TRUE(new_master.queue->queued(CONSUMER_ACL).empty());
}

TEST_F(EtcdMastershipTest, AWaitingFetchEndsWhenTheLeaseIsLost)
{
    Node master = node(0);
    master.mastership->wait_until_master();
    auto fetch = std::async(std::launch::async, [&] {
        evt_t *e = nullptr;
        return master.queue->get_next(master.handle, true, &e);
    });
    EXPECT_EQ(fetch.wait_for(300ms), std::future_status::timeout);
    ASSERT_TRUE(client->lease_revoke(master.mastership->lease_id()).ok());
    // The next renewal finds the lease gone and ends the wait.
    ASSERT_EQ(fetch.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fetch.get(), EM_EIO);
    EXPECT_FALSE(master.mastership->holding());
}

std::string hex16(int64_t v)
{
    char text[17];
    snprintf(text, sizeof(text), "%016llx", (unsigned long long)v);
    return text;
}

// Keys under master/ older than every campaign that are no node's candidacy, each alone: the node
// that campaigns is master all the same, and every node names it, not the key's "node 7". Each such
// key is reported once, however often the candidates are read.
TEST_F(EtcdMastershipTest, OnlyRealCandidaciesCount)
{
    int64_t a = lease(), b = lease();
    struct Case {
        const char *what;
        std::string name;  // under master/
        std::string value;
        int64_t lease;
    } cases[] = {
        {"on no lease, not named as one", "zz-not-a-lease", "7", 0},
        {"named as a lease, on none", hex16(a), "7", 0},
        {"on another lease than its name", hex16(a), "7", b},
        {"not a node number", hex16(a), "seven", a},
        {"a node number out of range", hex16(a), "256", a},
        {"another system's candidacy (its prefix is this one's master/)", "master/" + hex16(a), "7", a},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string prefix = std::string(PREFIX) + "candidates" + std::to_string(n++) + "/";
        put(prefix + "master/" + c.name, c.value, c.lease);
        Node campaigner = node(0, prefix), onlooker = node(1, prefix);
        std::string reported = capture_stderr([&] {
            auto becoming = std::async(std::launch::async, [&] { campaigner.mastership->wait_until_master(); });
            bool became = becoming.wait_for(15s) == std::future_status::ready;
            EXPECT_TRUE(became);
            EXPECT_EQ(onlooker.mastership->master_node(), 0);
            if (!became) {  // the key holds the role: without it the wait ends, and the next case can run
                etcdserverpb::TxnRequest remove;
                remove.add_success()->mutable_request_delete_range()->set_key(prefix + "master/" + c.name);
                etcdserverpb::TxnResponse removed;
                EXPECT_TRUE(client->txn(remove, &removed).ok());
                becoming.wait();
            }
            EXPECT_TRUE(campaigner.mastership->holding());
            EXPECT_EQ(campaigner.mastership->master_node(), 0);
        });
        EXPECT_EQ(count_lines_containing(reported, prefix + "master/" + c.name + " is no candidate for master"), 1) << reported;
    }
}

// The queue's sequence key lost, damaged or set back: an event queued then neither replaces a
// waiting one nor goes ahead of it; every event is handed out once, in the order queued.
TEST_F(EtcdMastershipTest, ADamagedSequenceNeitherReplacesNorOvertakesQueuedEvents)
{
    struct Case {
        const char *what;
        const char *sequence;  // null: deleted
        bool emptied = false;  // the master handled every queued event first: the numbers start again below
    } cases[] = {{"deleted", nullptr}, {"garbled", "x17"}, {"set back", "1"}, {"deleted, queue empty", nullptr, true}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string prefix = std::string(PREFIX) + "sequence" + std::to_string(n++) + "/";
        Node master = node(0, prefix);
        master.mastership->wait_until_master();
        for (uint64_t wwn : {1u, 2u, 3u})
            master.queue->post(CONSUMER_ACL, acl_event(64, wwn));
        evt_t *first = nullptr;  // handled, so its key is free again: a restarted sequence would reuse it
        ASSERT_EQ(master.queue->get_next(master.handle, false, &first), EM_SUCCESS);
        ASSERT_EQ(master.queue->ack(master.handle, first), EM_SUCCESS);
        master.queue->release(first);
        if (c.emptied) {
            EXPECT_EQ(drain(master), (std::vector<uint64_t>{2, 3}));
        }

        std::string seq = prefix + "events/" + std::to_string(CONSUMER_ACL) + "/seq";
        etcdserverpb::TxnRequest damage;
        if (c.sequence) {
            auto *put = damage.add_success()->mutable_request_put();
            put->set_key(seq);
            put->set_value(c.sequence);
        } else {
            damage.add_success()->mutable_request_delete_range()->set_key(seq);
        }
        etcdserverpb::TxnResponse damaged;
        ASSERT_TRUE(client->txn(damage, &damaged).ok());
        for (uint64_t wwn : {4u, 5u})
            master.queue->post(CONSUMER_ACL, acl_event(64, wwn));
        EXPECT_EQ(master.queue->queued(CONSUMER_ACL).size(), c.emptied ? 2u : 4u);
        EXPECT_EQ(drain(master), c.emptied ? (std::vector<uint64_t>{4, 5}) : (std::vector<uint64_t>{2, 3, 4, 5}));
        EXPECT_TRUE(master.queue->queued(CONSUMER_ACL).empty());
    }
}

// Compaction is etcd's own setting: acknowledging events leaves the history of every other key
// (another system's on the same etcd) as it was.
TEST_F(EtcdMastershipTest, AcknowledgementsLeaveEtcdsHistoryAlone)
{
    etcdserverpb::PutRequest put;
    put.set_key("/another-system/key");
    put.set_value("old");
    etcdserverpb::PutResponse first;
    ASSERT_TRUE(client->put(put, &first).ok());
    put.set_value("new");
    etcdserverpb::PutResponse second;
    ASSERT_TRUE(client->put(put, &second).ok());

    Node master = node(0);
    master.mastership->wait_until_master();
    for (int round = 0; round < 2; round++) {  // acknowledgements on either side of a pause
        for (uint64_t wwn = 1; wwn <= 3; wwn++)
            master.queue->post(CONSUMER_ACL, acl_event(64, wwn));
        EXPECT_EQ(drain(master).size(), 3u);
        std::this_thread::sleep_for(1s);
    }
    etcdserverpb::RangeRequest old;
    old.set_key(put.key());
    old.set_revision(first.header().revision());
    etcdserverpb::RangeResponse resp;
    ASSERT_TRUE(client->range(old, &resp).ok());
    ASSERT_EQ(resp.kvs_size(), 1);
    EXPECT_EQ(resp.kvs(0).value(), "old");
}

// Through the platform: VLK_ETCD puts the repository, the queue and mastership on etcd.
class EtcdPlatformTest : public SimTest {
protected:
    EtcdCluster etcd{1};
    EnvGuard env;
    void SetUp() override
    {
        SimTest::SetUp();
        ASSERT_TRUE(etcd.up());
        env.set("VLK_ETCD", etcd.endpoints().c_str());
        vlk::reset_platform();
    }
    void TearDown() override
    {
        SimTest::TearDown();
        vlk::reset_platform();
    }
};

TEST_F(EtcdPlatformTest, ToolsSeeTheMasterAndTheQueue)
{
    EXPECT_EQ(vlk_master_node(), -1);
    wait_for_this_node_master();
    EXPECT_EQ(vlk_master_node(), 0);
    EXPECT_EQ(vlk_this_node_is_master(), 1);
    std::string name = vlk::platform().events->post(CONSUMER_ACL, acl_event(570, 7));
    auto queued = vlk::platform().events->queued(CONSUMER_ACL);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].name, name);
    EXPECT_EQ(queued[0].bytes, acl_event(570, 7));
}
