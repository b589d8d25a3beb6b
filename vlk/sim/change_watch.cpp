#include "change_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace vlk::sim {

namespace {
// A file is changed once its writer closed it or it was renamed, created or removed; writes to
// other files of the directory (logs kept beside the system) make no events to read.
const uint32_t FILE_EVENTS = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE;
const uint32_t DIRECTORY_GONE = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW;
const size_t EVENT_BUFFER_SIZE = 16 * (sizeof(inotify_event) + NAME_MAX + 1);
}  // namespace

ChangeWatch::ChangeWatch(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name))
{
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    watch();
}

ChangeWatch::~ChangeWatch()
{
    if (fd_ >= 0)
        close(fd_);
}

void ChangeWatch::watch()
{
    watching_ = fd_ >= 0 && inotify_add_watch(fd_, dir_.c_str(), FILE_EVENTS | DIRECTORY_GONE) >= 0;
}

bool ChangeWatch::drain()
{
    // One read per look, never a loop: a process that writes into the directory at every read
    // (a tracer's log, say) must not keep the look going. A full buffer may leave events behind,
    // so it counts as a change; the next look reads on.
    alignas(inotify_event) char buf[EVENT_BUFFER_SIZE];
    ssize_t n;
    do {
        n = read(fd_, buf, sizeof(buf));
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    bool changed = (size_t)n > sizeof(buf) - (sizeof(inotify_event) + NAME_MAX + 1);
    for (ssize_t pos = 0; pos < n;) {
        const auto *ev = reinterpret_cast<const inotify_event *>(buf + pos);
        if (ev->mask & DIRECTORY_GONE) {
            watching_ = false;  // the directory went away: watch it again once it is back
            changed = true;
        } else if (ev->len > 0 && name_ == ev->name) {
            changed = true;
        }
        pos += (ssize_t)(sizeof(inotify_event) + ev->len);
    }
    return changed;
}

bool ChangeWatch::may_have_changed()
{
    if (!watching_) {
        watch();
        first_ = true;
        return true;
    }
    bool changed = drain();
    if (!watching_)
        watch();
    if (first_) {
        first_ = false;
        return true;
    }
    return changed || !watching_;
}

}  // namespace vlk::sim
