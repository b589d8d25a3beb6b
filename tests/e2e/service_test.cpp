// What the service manager sees of the daemon: readiness on its notify socket once start-up is over.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "daemon_env.h"

using namespace wuxo_e2e;

namespace {

// A datagram socket like the service manager's, at a path or (a name starting with '@') in the
// abstract namespace.
class NotifySocket {
public:
    explicit NotifySocket(const std::string &name) : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, name.data(), name.size());
        if (name[0] == '@')
            addr.sun_path[0] = '\0';
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr),
                               (socklen_t)(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    }
    ~NotifySocket() { close(fd_); }
    bool ok() const { return ok_; }
    // The next message, or "" after `seconds`.
    std::string receive(int seconds)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, seconds * 1000) != 1)
            return "";
        char buf[256];
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }

private:
    int fd_;
    bool ok_ = false;
};

TEST(ServiceManager, ReadinessIsSentOnceStartUpIsOver)
{
    SimSystem s;
    s.sim({"create", "nodes=1", "cages=1", "drives=1"});
    for (const std::string &name : {s.dir + "/notify", "@wuxo-notify-" + std::to_string(getpid())}) {
        SCOPED_TRACE(name);
        NotifySocket sock(name);
        ASSERT_TRUE(sock.ok()) << strerror(errno);
        auto d = s.start(0, {"-C", "1"}, {{"NOTIFY_SOCKET", name}});
        EXPECT_EQ(sock.receive(30), "READY=1") << d->out();
        // Sent after the start-up banner, not before the platform was there.
        EXPECT_NE(d->out().find("WUXO 2.0 started at "), std::string::npos) << d->out();
        EXPECT_EQ(sock.receive(1), "");  // once
    }
}

}  // namespace
