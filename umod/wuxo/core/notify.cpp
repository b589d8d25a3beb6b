/*
 * Sends one "READY=1" datagram to the Unix socket that NOTIFY_SOCKET names; an unset or malformed
 * variable, an overlong path or a socket failure makes it return quietly.
 */
#include "notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

void notify_ready(void)
{
    const char *path = getenv("NOTIFY_SOCKET");
    if (!path || (path[0] != '/' && path[0] != '@'))
        return;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    size_t len = strlen(path);
    if (len >= sizeof(addr.sun_path))
        return;
    memcpy(addr.sun_path, path, len);
    // A leading '@' marks an abstract socket, whose address begins with a NUL byte instead.
    if (addr.sun_path[0] == '@')
        addr.sun_path[0] = '\0';  // an abstract socket
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    static const char message[] = "READY=1";
    sendto(fd, message, sizeof(message) - 1, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&addr),
           (socklen_t)(offsetof(struct sockaddr_un, sun_path) + len));
    close(fd);
}
