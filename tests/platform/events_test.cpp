// The event queues: durable, acknowledgement, blocking fetch. The same suite runs on the simulated
// event manager and on a real single-member etcd; the cases of etcd alone are in etcd_events_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <memory>

#include "env_guard.h"
#include "etcd_cluster.h"
#include "platform.h"
#include "sim_fixture.h"
#include "vlk_evt.h"
#include "vlk_sys.h"

using namespace wuxo_test;

// A consumer on the master node (node 0 of the simulated system), on the queue a parameter names.
class EventQueueTest : public SimTest, public ::testing::WithParamInterface<const char *> {
protected:
    evt_consumer_handle_t h = nullptr;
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
        wait_for_this_node_master();
        ASSERT_EQ(evt_get_handle(&h, CONSUMER_ACL), EM_SUCCESS);
    }
    void TearDown() override
    {
        SimTest::TearDown();
        vlk::reset_platform();
        env.reset();
    }
    void queue_bytes(const std::string &bytes) { vlk::platform().events->post(CONSUMER_ACL, bytes); }
    void queue(uint32_t type, uint64_t wwn)
    {
        evt_acl_t e{};
        e.hdr.type = type;
        e.hdr.total_len = sizeof(e);
        e.acl_wwn = wwn;
        queue_bytes(std::string(reinterpret_cast<char *>(&e), sizeof(e)));
    }
    // A consumer process that died: a new back end, a new handle.
    void restart_consumer()
    {
        vlk::reset_platform();
        wait_for_this_node_master();
        ASSERT_EQ(evt_get_handle(&h, CONSUMER_ACL), EM_SUCCESS);
    }
};

INSTANTIATE_TEST_SUITE_P(Sim, EventQueueTest, ::testing::Values("sim"));
INSTANTIATE_TEST_SUITE_P(Etcd, EventQueueTest, ::testing::Values("etcd"));

TEST_P(EventQueueTest, OnlyTheAclConsumerHasAQueue)
{
    evt_consumer_handle_t other = nullptr;
    EXPECT_EQ(evt_get_handle(&other, 7), EM_INVAL);
}

TEST_P(EventQueueTest, EventsComeInOrderAndStayUntilAcknowledged)
{
    evt_t *e = nullptr;
    EXPECT_EQ(evt_get_next(h, 0, 0, &e), EM_NO_MORE_EVENTS);
    queue(64, 1);
    queue(568, 2);
    ASSERT_EQ(evt_get_next(h, 0, 0, &e), EM_SUCCESS);
    EXPECT_EQ(e->type, 64u);
    evt_ack(h, e);
    evt_free(e, e->total_len);
    ASSERT_EQ(evt_get_next(h, 0, 0, &e), EM_SUCCESS);
    EXPECT_EQ(e->type, 568u);
    evt_free(e, e->total_len);  // fetched, not acknowledged
    EXPECT_EQ(evt_get_next(h, 0, 0, &e), EM_NO_MORE_EVENTS);  // not given twice to one consumer

    restart_consumer();
    ASSERT_EQ(evt_get_next(h, 0, 0, &e), EM_SUCCESS);  // given again after a restart
    EXPECT_EQ(e->type, 568u);
    EXPECT_EQ(reinterpret_cast<evt_acl_t *>(e)->acl_wwn, 2u);
    evt_ack(h, e);
    evt_free(e, e->total_len);
    restart_consumer();
    EXPECT_EQ(evt_get_next(h, 0, 0, &e), EM_NO_MORE_EVENTS);
}

TEST_P(EventQueueTest, WaitingFetchBlocksUntilAnEventArrives)
{
    auto fetched = std::async(std::launch::async, [&] {
        evt_t *e = nullptr;
        int rc = evt_get_next(h, 1, 0, &e);
        uint32_t type = rc == EM_SUCCESS ? e->type : 0;
        if (rc == EM_SUCCESS)
            evt_free(e, e->total_len);
        return type;
    });
    EXPECT_EQ(fetched.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    queue(570, 3);
    ASSERT_EQ(fetched.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(fetched.get(), 570u);
}

TEST_P(EventQueueTest, RecordLengthNeverClaimsMoreThanWasQueued)
{
    evt_t hdr{};
    hdr.type = 62;
    hdr.total_len = 4096;
    std::string bytes(reinterpret_cast<char *>(&hdr), sizeof(hdr));
    queue_bytes(bytes.substr(0, 40));  // shorter than a header
    queue_bytes(bytes + std::string(8, 'w'));
    evt_t *e = nullptr;
    ASSERT_EQ(evt_get_next(h, 0, 0, &e), EM_SUCCESS);
    EXPECT_EQ(e->total_len, 0u);  // the length field was never queued
    evt_free(e, 0);
    ASSERT_EQ(evt_get_next(h, 0, 0, &e), EM_SUCCESS);
    EXPECT_EQ(e->total_len, 56u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(e) + sizeof(evt_t), 8), std::string(8, 'w'));  // bytes as queued
    evt_free(e, 56);
}

TEST_P(EventQueueTest, FetchFaults)
{
    add_fault("op=evt:next code=6 times=1");
    evt_t *e = nullptr;
    EXPECT_EQ(evt_get_next(h, 0, 0, &e), EM_EIO);
    EXPECT_EQ(evt_get_next(h, 0, 0, &e), EM_NO_MORE_EVENTS);
}

// A producer that asks again with the same key, as after a post whose answer was lost, never has
// its record queued twice, even once it was handled; its next key, or another producer's, queues.
TEST_P(EventQueueTest, PostOnceQueuesARecordOncePerKey)
{
    vlk::EventSource &q = *vlk::platform().events;
    evt_acl_t rec{};
    rec.hdr.type = 64;
    rec.hdr.total_len = sizeof(rec);
    std::string bytes(reinterpret_cast<char *>(&rec), sizeof(rec));
    std::string first = q.post_once(CONSUMER_ACL, bytes, {"udev-node0", "run1-1"});
    EXPECT_EQ(q.post_once(CONSUMER_ACL, bytes, {"udev-node0", "run1-1"}), first);
    ASSERT_EQ(q.queued(CONSUMER_ACL).size(), 1u);
    evt_t *e = nullptr;
    ASSERT_EQ(evt_get_next(h, 0, 0, &e), EM_SUCCESS);
    evt_ack(h, e);
    evt_free(e, e->total_len);
    EXPECT_EQ(q.post_once(CONSUMER_ACL, bytes, {"udev-node0", "run1-1"}), first);
    EXPECT_TRUE(q.queued(CONSUMER_ACL).empty());
    std::string next = q.post_once(CONSUMER_ACL, bytes, {"udev-node0", "run1-2"});
    EXPECT_NE(next, first);
    EXPECT_NE(q.post_once(CONSUMER_ACL, bytes, {"udev-node1", "run1-2"}), next);
    EXPECT_EQ(q.queued(CONSUMER_ACL).size(), 2u);
}

// A post can fail before the record is queued, or after it with the answer lost; asked again with
// its key the record is there once.
TEST_P(EventQueueTest, PostFaultsBeforeAndAfterQueueing)
{
    add_fault("op=evt:post times=1");
    add_fault("op=evt:post-unanswered times=1");
    vlk::EventSource &q = *vlk::platform().events;
    std::string bytes(sizeof(evt_acl_t), '\0');
    const vlk::PostKey key{"udev-node0", "run2-1"};
    EXPECT_THROW(q.post_once(CONSUMER_ACL, bytes, key), std::runtime_error);
    EXPECT_TRUE(q.queued(CONSUMER_ACL).empty());
    EXPECT_THROW(q.post_once(CONSUMER_ACL, bytes, key), std::runtime_error);
    ASSERT_EQ(q.queued(CONSUMER_ACL).size(), 1u);
    EXPECT_EQ(q.post_once(CONSUMER_ACL, bytes, key), q.queued(CONSUMER_ACL)[0].name);
    EXPECT_EQ(q.queued(CONSUMER_ACL).size(), 1u);
}
