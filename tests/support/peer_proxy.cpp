/*
 * Forwards loopback TCP connections from a listening port to one target port, and can make chosen
 * connections swallow their bytes. An acceptor thread accepts each connection, connects it to the
 * target and starts two pump threads, one per direction, over the Link holding both ends. links_,
 * guarded by m_, owns the links until the destructor. drop() and mend() change the shared dropped_
 * setting and each link's dropping flag, which the pumps check on every chunk. The /proc helpers
 * find which process holds a loopback connection from its ports.
 */
#include "peer_proxy.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace wuxo_test {

namespace {
const size_t CHUNK = 64 * 1024;

int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may write less than asked; a zero or failed write returns false, which ends
// the pump.
bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);  // a closed end is an error here, not a signal
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

}  // namespace

// Only the IPv4 table is read; local and remote are hex "address:port" fields, so a port field
// 094B is port 2379, and the inode is the tenth field, after the timeout.
unsigned long loopback_socket_inode(int source_port, int dest_port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        unsigned lport = 0, rport = 0;
        // %*8x skips the address's eight hex digits and %x reads the port after the colon; a row
        // that does not parse this way is skipped.
        if (sscanf(local.c_str(), "%*8x:%x", &lport) != 1 || sscanf(remote.c_str(), "%*8x:%x", &rport) != 1)
            continue;
        if ((int)lport == source_port && (int)rport == dest_port)
            return inode;
    }
    return 0;
}

// Each socket descriptor in /proc/<pid>/fd links to "socket:[<inode>]"; a directory that cannot be
// opened, as for an ended process, gives false.
bool process_holds_socket(pid_t pid, unsigned long inode)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    std::string want = "socket:[" + std::to_string(inode) + "]";
    bool found = false;
    while (dirent *e = readdir(d)) {
        char target[64];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        if (n > 0 && std::string(target, (size_t)n) == want) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

PeerProxy::PeerProxy(int target_port, Origin origin) : target_port_(target_port), origin_(std::move(origin))
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The address keeps port 0 from its zero initialisation, so the kernel picks a free port, read
    // back through getsockname into port_.
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(listen_fd_, 64) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        throw std::runtime_error(std::string("peer proxy: cannot listen: ") + strerror(errno));
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// Shutting the listening socket down wakes the blocked accept so the acceptor sees stopping_ and
// returns. Shutting each link's sockets ends both its pumps' reads so their joins return. The
// descriptors are closed only after the joins, while no pump can still use them.
PeerProxy::~PeerProxy()
{
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    close(listen_fd_);
    std::lock_guard<std::mutex> g(m_);
    for (auto &l : links_) {
        shutdown(l->from_fd, SHUT_RDWR);
        shutdown(l->to_fd, SHUT_RDWR);
        l->up.join();
        l->down.join();
        close(l->from_fd);
        close(l->to_fd);
    }
}

bool PeerProxy::drops(const Link &l) const
{
    int d = dropped_.load();
    // -1 matches nothing, ALL matches every link, and a member number matches links of that
    // origin, so a link of unknown origin (-1) drops only under ALL.
    return d == ALL || (d >= 0 && d == l.origin);
}

void PeerProxy::drop(int member)
{
    // dropped_ is set before the lock, so a link accepted meanwhile picks up the new setting in
    // accept_loop; links already there are marked under m_.
    dropped_ = member;
    std::lock_guard<std::mutex> g(m_);
    for (auto &l : links_)
        if (drops(*l))
            l->dropping = true;
}

void PeerProxy::mend()
{
    dropped_ = -1;
    std::lock_guard<std::mutex> g(m_);
    // Only marked links are closed; their pumps keep discarding until the shutdown ends their
    // reads, and the peers' reconnections through the proxy make fresh links. Closed links stay in
    // links_ until the destructor.
    for (auto &l : links_) {
        if (!l->dropping)
            continue;
        shutdown(l->from_fd, SHUT_RDWR);
        shutdown(l->to_fd, SHUT_RDWR);
    }
}

void PeerProxy::accept_loop()
{
    while (!stopping_) {
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        int fd = accept(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &len);
        if (fd < 0) {
            if (stopping_)
                return;
            continue;
        }
        // When the target refuses, the accepted connection is closed, which the peer sees as a
        // dropped connection.
        int to = connect_loopback(target_port_);
        if (to < 0) {
            close(fd);
            continue;
        }
        auto l = std::make_unique<Link>();
        l->from_fd = fd;
        l->to_fd = to;
        l->origin = origin_(ntohs(peer.sin_port));
        l->dropping = drops(*l);
        // The pumps keep a reference to the Link; its address stays fixed when the unique_ptr
        // moves into links_. m_ is held while the list changes so drop() and mend() never walk it
        // mid-change.
        Link &link = *l;
        std::lock_guard<std::mutex> g(m_);
        link.up = std::thread([this, &link] { pump(link, link.from_fd, link.to_fd); });
        link.down = std::thread([this, &link] { pump(link, link.to_fd, link.from_fd); });
        links_.push_back(std::move(l));
    }
}

void PeerProxy::pump(Link &l, int from, int to)
{
    std::string buf(CHUNK, '\0');
    for (;;) {
        ssize_t n = read(from, buf.data(), buf.size());
        if (n <= 0)
            break;
        // dropping is sticky: once a chunk is lost, the link keeps discarding, even after mend()
        // clears dropped_, until mend() closes it.
        if (l.dropping || drops(l)) {
            l.dropping = true;  // lost on the way, as on a cut link
            continue;
        }
        if (!write_all(to, buf.data(), (size_t)n))
            break;
    }
    // Shutting both sockets down also ends the opposite pump's read, so a close on either side
    // ends the whole link.
    shutdown(from, SHUT_RDWR);
    shutdown(to, SHUT_RDWR);
}

}  // namespace wuxo_test
