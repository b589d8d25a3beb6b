// Real etcd members for a test: started on free loopback ports in a temporary directory, each
// waited for through its health endpoint (polled, bounded), stopped one by one, all killed at the end.
// A port that another process took between its choice and the member's bind is replaced by a new
// one and the member started again. History is compacted by etcd itself, as in production
// (--auto-compaction-mode periodic, --auto-compaction-retention 1h).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "test_certificates.h"

namespace wuxo_test {

class PeerProxy;

// How the members are started, beyond what every test needs.
struct EtcdOptions {
    std::vector<std::string> flags;  // more etcd flags for every member, e.g. "--quota-backend-bytes=..."
    bool peer_proxies = false;       // peers reach each member through a proxy the test can cut
    bool ipv6_clients = false;       // members also take clients on [::1] (endpoint6)
    // Clients over TLS only, with member certificates of the cluster's CA (ca()); health and
    // metrics are then read on a plain-text port of their own.
    bool tls = false;
    bool client_cert_auth = false;  // with tls: a client must show a certificate the CA signed
};

class EtcdCluster {
public:
    // Starts `members` members as one new cluster and waits until every one is healthy; a member
    // that does not come up in time fails the test (and the cluster is empty).
    explicit EtcdCluster(int members, EtcdOptions options = {});
    ~EtcdCluster();
    EtcdCluster(const EtcdCluster &) = delete;
    EtcdCluster &operator=(const EtcdCluster &) = delete;

    bool up() const { return !members_.empty(); }
    int size() const { return (int)members_.size(); }
    // "127.0.0.1:port,..." in member order: the value for VLK_ETCD.
    std::string endpoints() const;
    std::string endpoint(int member) const;
    std::string endpoint6(int member) const;  // "[::1]:port", with ipv6_clients
    // SIGKILL (a failure) or SIGTERM; returns once the process has ended.
    void stop(int member, bool kill = true);
    // Starts a stopped member again on its data; true once it answers healthy. Its client port
    // changes when another process took it meanwhile.
    bool restart(int member);
    // SIGSTOP / SIGCONT: a member that stalls, keeping its connections open. Nothing for a stopped one.
    void pause(int member) const;
    void resume(int member) const;
    // True once the member answers healthy, within `seconds`.
    bool wait_healthy(int member, double seconds) const;

    // With peer proxies: the member's links to its peers drop everything, both ways, while its
    // clients still reach it (a network partition); mend() lets them through again.
    void cut(int member);
    void mend(int member);
    // The member that says it is the leader, -1 when none does.
    int leader() const;
    // The member's /metrics page (Prometheus text).
    std::string metrics(int member) const;
    // With tls: the CA of the members' certificates, which signs client certificates too.
    const TestCa &ca() const { return *ca_; }
    // The cluster's directory, for a test's own files.
    const std::string &dir() const { return dir_; }

private:
    struct Member {
        pid_t pid = -1;
        int client_port = 0;
        int peer_port = 0;
        int advertised_peer_port = 0;  // the proxy's with peer proxies, else peer_port
        int metrics_port = 0;          // with tls: /health and /metrics in plain text
    };
    // Where the member answers /health and /metrics.
    int status_port(const Member &m) const { return options_.tls ? m.metrics_port : m.client_port; }
    void spawn(int member);
    // Waits until the member answers healthy; when it ended because one of its ports was taken,
    // `taken` names that port (0 otherwise).
    bool wait_started(int member, int *taken);
    void choose_ports();
    // A new client or metrics port for the member when `taken` was its own; false for any other
    // (the peer port cannot move).
    bool move_off_taken_port(Member &m, int taken);
    // Which member holds the other end of a connection to a member's proxy.
    int member_connecting(int source_port, int proxy_port) const;
    std::string dir_;
    EtcdOptions options_;
    std::string initial_;  // --initial-cluster
    std::vector<Member> members_;
    std::vector<off_t> log_from_;  // where each member's log of its latest start begins
    std::vector<std::unique_ptr<PeerProxy>> proxies_;
    std::unique_ptr<TestCa> ca_;
    KeyPair member_cert_;
};

// A loopback port the kernel had free just now, never the same twice in one process.
int unused_port();

}  // namespace wuxo_test
