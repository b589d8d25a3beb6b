#include <sys/inotify.h>
#include <unistd.h>

#include "sim_pieces.h"

namespace vlk::sim {

namespace {
const unsigned NO_WATCH_RETRY_SECONDS = 1;  // when the directory cannot be watched
const size_t INOTIFY_BUFFER_SIZE = 4096;
}  // namespace

int SimMastership::master_node()
{
    try {
        return sys_->description()->system.master;
    } catch (const std::exception &) {
        return -1;
    }
}

void SimMastership::wait_until_master()
{
    // Watch the directory before each look, so a change made in between still wakes us.
    for (;;) {
        int fd = inotify_init1(IN_CLOEXEC);
        if (fd >= 0)
            inotify_add_watch(fd, sys_->dir().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
        if (is_master()) {
            if (fd >= 0)
                close(fd);
            return;
        }
        if (fd < 0) {
            sleep(NO_WATCH_RETRY_SECONDS);
            continue;
        }
        char buf[INOTIFY_BUFFER_SIZE];
        ssize_t n = read(fd, buf, sizeof(buf));
        (void)n;
        close(fd);
    }
}

}  // namespace vlk::sim
