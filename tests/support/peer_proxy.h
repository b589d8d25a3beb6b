// A TCP proxy on one etcd member's peer link, for partitions: the other members reach the member
// through it, and the test can make it drop what passes, as a cut network would, from every peer
// or from one. The members' clients do not pass through it, so they still reach a cut member.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace wuxo_test {

class PeerProxy {
public:
    // Which member a connection to the proxy comes from, by its source port; -1 when unknown.
    using Origin = std::function<int(int source_port)>;
    // Listens on a free loopback port and forwards every connection to `target_port`.
    PeerProxy(int target_port, Origin origin);
    ~PeerProxy();
    PeerProxy(const PeerProxy &) = delete;
    PeerProxy &operator=(const PeerProxy &) = delete;

    int port() const { return port_; }
    // From now on drop everything that passes, either way, on connections from `member` (every
    // connection with ALL), new ones too; the connections stay open, as a cut link's would.
    static constexpr int ALL = -2;
    void drop(int member);
    // Let everything pass again; the connections that were dropping are closed, and their ends
    // connect anew.
    void mend();

private:
    struct Link {
        int from_fd = -1, to_fd = -1;
        int origin = -1;
        std::atomic<bool> dropping{false};
        std::thread up, down;
    };
    bool drops(const Link &l) const;
    void accept_loop();
    void pump(Link &l, int from, int to);

    int target_port_;
    Origin origin_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> dropped_{-1};  // -1: none, ALL, or a member
    std::mutex m_;
    std::list<std::unique_ptr<Link>> links_;
    std::thread acceptor_;
};

// The inode of the loopback TCP socket from local port `source_port` to `dest_port`; 0 when none.
unsigned long loopback_socket_inode(int source_port, int dest_port);
// Whether process `pid` has the socket of `inode` open.
bool process_holds_socket(pid_t pid, unsigned long inode);

}  // namespace wuxo_test
