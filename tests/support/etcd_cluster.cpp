/*
 * Runs a local etcd cluster of child processes for tests. Each member gets loopback ports from
 * `unused_port`, optional TLS from a test CA and, optionally, a PeerProxy in front of its peer
 * port. The constructor chooses ports, spawns every member, then waits for each to report healthy.
 * A member is respawned when its log names a taken client or metrics port, and all members start
 * over on new ports when a peer port was taken. `cut` and `mend` act on the proxies.
 * `member_connecting` maps a proxied connection back to a member through /proc.
 */
#include "etcd_cluster.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "peer_proxy.h"
#include "sim/file_util.h"
#include "sim_fixture.h"

namespace wuxo_test {

namespace {
// Seconds each member gets to become healthy after a spawn.
const double START_SECONDS = 20;
const auto POLL = std::chrono::milliseconds(50);
// Starts again after a port was taken under a member: another process would have to win the race
// each time.
const int PORT_RETRIES = 5;
}  // namespace

// Binding port 0 lets the kernel choose; the process-wide set keeps any number from being returned
// twice, and the mutex guards it across threads.
int unused_port()
{
    static std::mutex m;
    static std::set<int> given;
    std::lock_guard<std::mutex> g(m);
    for (;;) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        close(s);
        // The kernel hands a port it just gave out again soon after its socket closed.
        if (given.insert(ntohs(a.sin_port)).second)
            return ntohs(a.sin_port);
    }
}

namespace {
// The port a member's log says it could not bind since `from`; 0 when it says no such thing.
int taken_port(const std::string &log, off_t from)
{
    std::string text = vlk::sim::read_file_if_exists(log);
    // Only log text written since this spawn counts; an offset past the end gives empty text and
    // 0.
    text = text.size() > (size_t)from ? text.substr((size_t)from) : "";
    static const std::regex taken("listen tcp [0-9.]+:([0-9]+): bind: address already in use");
    std::smatch m;
    return std::regex_search(text, m, taken) ? std::stoi(m[1].str()) : 0;
}

// GET `path` on a member's client port: the whole answer, empty when none came within a second.
std::string http_get(int port, const std::string &path)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{1, 0};
    // The receive timeout bounds each read; HTTP/1.0 makes the member close after answering, so
    // the read loop ends at end of file.
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
        std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
        if (write(s, req.data(), req.size()) == (ssize_t)req.size()) {
            char buf[4096];
            ssize_t n;
            while ((n = read(s, buf, sizeof(buf))) > 0)
                answer.append(buf, (size_t)n);
        }
    }
    close(s);
    return answer;
}

// GET /health on the member's client port: true when it says it is healthy.
bool healthy(int port)
{
    return http_get(port, "/health").find("\"health\":\"true\"") != std::string::npos;
}
}  // namespace

EtcdCluster::EtcdCluster(int members, EtcdOptions options) : options_(std::move(options))
{
    dir_ = make_temp_dir("wuxo-etcd");
    if (options_.tls) {
        ca_ = std::make_unique<TestCa>(dir_ + "/certs", "ca");
        member_cert_ = ca_->server("member");
    }
    members_.resize((size_t)members);
    // Log offsets start at 0 and are updated by each spawn.
    log_from_.assign((size_t)members, 0);
    // A taken client port costs only its member a new start; a taken peer port is in every
    // member's initial cluster, so all start afresh on new ports.
    for (int attempt = 0; attempt < PORT_RETRIES; attempt++) {
        // Each attempt picks every port afresh and rebuilds the initial cluster string.
        choose_ports();
        for (int i = 0; i < members; i++)
            spawn(i);
        int failed = -1, taken = 0;
        for (int i = 0; i < members && failed < 0; i++) {
            // A member that exits over a taken client or metrics port moves that port and is
            // spawned again, until the retry limit.
            for (int tries = 0; !wait_started(i, &taken); tries++) {
                if (!move_off_taken_port(members_[(size_t)i], taken) || tries == PORT_RETRIES) {
                    failed = i;
                    break;
                }
                spawn(i);
            }
        }
        if (failed < 0)
            return;
        // All members and their data directories go, since a member that finds its data directory
        // rejoins instead of forming the new cluster.
        for (int j = 0; j < members; j++) {
            stop(j);
            remove_tree(dir_ + "/m" + std::to_string(j));
        }
        // Only a taken peer port earns another attempt; any other failure is reported once and
        // leaves the cluster with no members.
        if (taken != members_[(size_t)failed].peer_port) {
            ADD_FAILURE() << "etcd member " << failed << " not healthy after " << START_SECONDS << " s; see " << dir_;
            members_.clear();
            return;
        }
    }
    ADD_FAILURE() << "the etcd members' peer ports were taken " << PORT_RETRIES << " times; see " << dir_;
    members_.clear();
}

void EtcdCluster::choose_ports()
{
    initial_.clear();
    proxies_.clear();
    for (size_t i = 0; i < members_.size(); i++) {
        Member &m = members_[i];
        m.client_port = unused_port();
        m.peer_port = unused_port();
        // The metrics port is used only with TLS and is 0 otherwise.
        m.metrics_port = options_.tls ? unused_port() : 0;
        m.advertised_peer_port = m.peer_port;
        if (options_.peer_proxies) {
            // The proxy's own port is known only after it is built, so the callback reads it
            // through this shared int set just below.
            auto proxy_port = std::make_shared<int>(0);
            proxies_.push_back(std::make_unique<PeerProxy>(m.peer_port, [this, proxy_port](int source_port) {
                return member_connecting(source_port, *proxy_port);
            }));
            *proxy_port = m.advertised_peer_port = proxies_.back()->port();
        }
        initial_ += (i ? "," : "") + ("m" + std::to_string(i)) + "=http://127.0.0.1:" +
                    std::to_string(m.advertised_peer_port);
    }
}

bool EtcdCluster::wait_started(int member, int *taken)
{
    *taken = 0;
    Member &m = members_.at((size_t)member);
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(START_SECONDS);
    while (std::chrono::steady_clock::now() < until) {
        if (healthy(status_port(m)))
            return true;
        int st;
        if (waitpid(m.pid, &st, WNOHANG) == m.pid) {
            // The child is reaped and its pid cleared so `stop` skips it; the taken port comes
            // only from this spawn's log lines.
            m.pid = -1;
            *taken = taken_port(dir_ + "/m" + std::to_string(member) + ".log", log_from_.at((size_t)member));
            return false;
        }
        std::this_thread::sleep_for(POLL);
    }
    // Timing out leaves `taken` at 0, so callers give up instead of moving a port.
    return false;
}

void EtcdCluster::spawn(int i)
{
    Member &m = members_.at((size_t)i);
    std::string name = "m" + std::to_string(i);
    std::string client = (options_.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m.client_port);
    std::string peer = "http://127.0.0.1:" + std::to_string(m.peer_port);
    std::string advertised_peer = "http://127.0.0.1:" + std::to_string(m.advertised_peer_port);
    std::string listen_client = client;
    // The IPv6 listener shares the client port; only the IPv4 URL is advertised.
    if (options_.ipv6_clients)
        listen_client += (options_.tls ? ",https://[::1]:" : ",http://[::1]:") + std::to_string(m.client_port);
    // A member started again finds its data directory and rejoins; the initial settings are then ignored.
    std::vector<std::string> args = {"etcd", "--name", name, "--data-dir", dir_ + "/" + name,
                                     "--listen-client-urls", listen_client, "--advertise-client-urls", client,
                                     "--listen-peer-urls", peer, "--initial-advertise-peer-urls", advertised_peer,
                                     "--initial-cluster", initial_, "--initial-cluster-state", "new",
                                     "--initial-cluster-token", dir_, "--log-level", "warn",
                                     "--auto-compaction-mode", "periodic", "--auto-compaction-retention", "1h"};
    if (options_.tls) {
        args.insert(args.end(), {"--cert-file", member_cert_.cert, "--key-file", member_cert_.key,
                                 "--listen-metrics-urls", "http://127.0.0.1:" + std::to_string(m.metrics_port)});
        if (options_.client_cert_auth)
            args.insert(args.end(), {"--client-cert-auth", "--trusted-ca-file", ca_->cert()});
    }
    args.insert(args.end(), options_.flags.begin(), options_.flags.end());
    std::string log = dir_ + "/" + name + ".log";
    struct stat logged {};
    // The log's size before the fork marks where this run's lines begin; the child appends to the
    // same log.
    log_from_.at((size_t)i) = stat(log.c_str(), &logged) == 0 ? logged.st_size : 0;
    pid_t pid = fork();
    // The child sends stdout and stderr to the log, finds etcd on PATH and exits 127 when exec
    // fails.
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("etcd", argv.data());
        _exit(127);
    }
    m.pid = pid;
}

bool EtcdCluster::move_off_taken_port(Member &m, int taken)
{
    // Picks the client port when it matches, else the metrics port; 0, or a port that is neither
    // (such as the peer port), returns false.
    int &port = taken == m.client_port ? m.client_port : m.metrics_port;
    if (taken == 0 || taken != port)
        return false;
    port = unused_port();
    return true;
}

bool EtcdCluster::restart(int member)
{
    Member &m = members_.at((size_t)member);
    // A member with a live pid counts as started and is not spawned again.
    if (m.pid > 0)
        return true;
    spawn(member);
    int taken = 0;
    for (int tries = 0; !wait_started(member, &taken); tries++) {
        // The peer port is the cluster's record of the member: only a client or metrics port can move.
        if (!move_off_taken_port(m, taken) || tries == PORT_RETRIES)
            return false;
        spawn(member);
    }
    return true;
}

EtcdCluster::~EtcdCluster()
{
    for (size_t i = 0; i < members_.size(); i++)
        stop((int)i);
    if (!::testing::Test::HasFailure())  // the members' logs stay for a failed test
        remove_tree(dir_);
}

std::string EtcdCluster::endpoint(int member) const
{
    // Host and port only, without a scheme, whether or not TLS is on.
    return "127.0.0.1:" + std::to_string(members_.at((size_t)member).client_port);
}

std::string EtcdCluster::endpoint6(int member) const
{
    return "[::1]:" + std::to_string(members_.at((size_t)member).client_port);
}

std::string EtcdCluster::endpoints() const
{
    std::string all;
    for (size_t i = 0; i < members_.size(); i++)
        all += (i ? "," : "") + endpoint((int)i);
    return all;
}

void EtcdCluster::stop(int member, bool kill)
{
    Member &m = members_.at((size_t)member);
    if (m.pid <= 0)
        return;
    ::kill(m.pid, kill ? SIGKILL : SIGTERM);
    int st;
    waitpid(m.pid, &st, 0);
    m.pid = -1;
}

void EtcdCluster::pause(int member) const
{
    pid_t pid = members_.at((size_t)member).pid;
    if (pid > 0)  // kill(-1, ...) would stop every process the test may signal
        ::kill(pid, SIGSTOP);
}

void EtcdCluster::resume(int member) const
{
    pid_t pid = members_.at((size_t)member).pid;
    if (pid > 0)
        ::kill(pid, SIGCONT);
}

// Unlike `wait_started`, this neither clears the pid nor reads the log.
bool EtcdCluster::wait_healthy(int member, double seconds) const
{
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const Member &m = members_.at((size_t)member);
    while (std::chrono::steady_clock::now() < until) {
        if (healthy(status_port(m)))
            return true;
        int st;
        if (waitpid(m.pid, &st, WNOHANG) == m.pid)
            return false;  // it exited
        std::this_thread::sleep_for(POLL);
    }
    return false;
}

int EtcdCluster::member_connecting(int source_port, int proxy_port) const
{
    // Found among the processes whose command line names this cluster's directory, by their
    // --name, so that nothing the test thread changes meanwhile is read here.
    unsigned long inode = loopback_socket_inode(source_port, proxy_port);
    // An inode of 0 means no matching socket was found, and -1 is returned.
    DIR *proc = inode ? opendir("/proc") : nullptr;
    if (!proc)
        return -1;
    int member = -1;
    while (dirent *e = readdir(proc)) {
        // Non-numeric /proc entries give 0 and are skipped.
        pid_t pid = (pid_t)atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The eight-byte pattern spans the NUL between arguments, so "--name", NUL, "m12" parses
        // to member 12 below.
        size_t name = cmdline.find(std::string("--name\0m", 8));
        // The process must name this cluster's directory and hold the socket, so members of
        // another cluster are never matched.
        if (name == std::string::npos || cmdline.find(dir_) == std::string::npos || !process_holds_socket(pid, inode))
            continue;
        member = atoi(cmdline.c_str() + name + 8);
        break;
    }
    closedir(proc);
    return member;
}

void EtcdCluster::cut(int member)
{
    // The member's own proxy drops everything and each other proxy drops that member: with three
    // members, cut(1) sets proxy 1 to ALL and proxies 0 and 2 to 1.
    for (size_t i = 0; i < proxies_.size(); i++)
        proxies_[i]->drop((int)i == member ? PeerProxy::ALL : member);
}

void EtcdCluster::mend(int /*member*/)
{
    // Every proxy is mended, whichever member is named.
    for (auto &p : proxies_)
        p->mend();
}

int EtcdCluster::leader() const
{
    for (size_t i = 0; i < members_.size(); i++)
        if (members_[i].pid > 0 && metrics((int)i).find("\netcd_server_is_leader 1") != std::string::npos)
            return (int)i;
    return -1;
}

std::string EtcdCluster::metrics(int member) const
{
    return http_get(status_port(members_.at((size_t)member)), "/metrics");
}

}  // namespace wuxo_test
