// Real etcd members for a test: started on free loopback ports in a temporary directory, each
// waited for through its health endpoint (polled, bounded), stopped one by one, all killed at the end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace wuxo_test {

class EtcdCluster {
public:
    // Starts `members` members as one new cluster and waits until every one is healthy; a member
    // that does not come up in time fails the test (and the cluster is empty).
    explicit EtcdCluster(int members);
    ~EtcdCluster();
    EtcdCluster(const EtcdCluster &) = delete;
    EtcdCluster &operator=(const EtcdCluster &) = delete;

    bool up() const { return !members_.empty(); }
    // "127.0.0.1:port,..." in member order: the value for VLK_ETCD.
    std::string endpoints() const;
    std::string endpoint(int member) const;
    // SIGKILL (a failure) or SIGTERM; returns once the process has ended.
    void stop(int member, bool kill = true);
    // Starts a stopped member again on its data; true once it answers healthy.
    bool restart(int member);
    // SIGSTOP / SIGCONT: a member that stalls, keeping its connections open.
    void pause(int member) const;
    void resume(int member) const;
    // True once the member answers healthy, within `seconds`.
    bool wait_healthy(int member, double seconds) const;

private:
    struct Member {
        pid_t pid = -1;
        int client_port = 0;
        int peer_port = 0;
    };
    void spawn(int member);
    std::string dir_;
    std::string initial_;  // --initial-cluster
    std::vector<Member> members_;
};

}  // namespace wuxo_test
