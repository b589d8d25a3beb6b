// The tests' etcd members themselves: a port that another process takes between its choice and
// the member's bind costs a new start on another port, not a failed test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>

#include "etcd/etcd_client.h"
#include "etcd_cluster.h"

using namespace wuxo_test;

namespace {

// A listening socket on a loopback port, closed at the end of its scope.
struct Listener {
    int fd = -1;
    explicit Listener(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 1) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Listener()
    {
        if (fd >= 0)
            close(fd);
    }
};

int port_of(const std::string &endpoint)
{
    return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

}  // namespace

TEST(EtcdClusterSupport, AMemberWhoseClientPortWasTakenStartsOnANewOne)
{
    EtcdCluster etcd(1);
    ASSERT_TRUE(etcd.up());
    {
        vlk::EtcdClient client({etcd.endpoint(0)});
        etcdserverpb::PutRequest put;
        put.set_key("/support/kept");
        put.set_value("yes");
        etcdserverpb::PutResponse done;
        ASSERT_TRUE(client.put(put, &done).ok());
    }
    std::string before = etcd.endpoint(0);
    etcd.stop(0);
    Listener squatter(port_of(before));
    ASSERT_GE(squatter.fd, 0);
    ASSERT_TRUE(etcd.restart(0));
    EXPECT_NE(etcd.endpoint(0), before);
    vlk::EtcdClient client({etcd.endpoint(0)});
    etcdserverpb::RangeRequest get;
    get.set_key("/support/kept");
    etcdserverpb::RangeResponse got;
    ASSERT_TRUE(client.range(get, &got).ok());
    ASSERT_EQ(got.kvs_size(), 1);  // the same member, on its data
    EXPECT_EQ(got.kvs(0).value(), "yes");
}

// The kernel hands out a port again soon after its socket closed; the members' ports are chosen
// before any of them binds, so two members could be given one port.
TEST(EtcdClusterSupport, PortsAreNeverHandedOutTwice)
{
    std::set<int> given;
    for (int i = 0; i < 2000; i++)
        ASSERT_TRUE(given.insert(unused_port()).second) << "after " << i << " ports";
}
