/*
 * Keeps a single process-wide backend, which is built on first use, and appends the name of a
 * platform call to an optional log file. backend() and reset_backend() both take the same mutex,
 * so creating and destroying the backend cannot overlap.
 */
#include "../backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "../sim/sim_backend.h"
#include "call_log.h"

namespace vlk {

namespace {
std::mutex backend_mutex;
std::unique_ptr<Backend> current;
}  // namespace

// Builds the simulated backend on first use from $VLK_SIM_DIR, with an empty directory when it is
// unset, and from $VLK_NODE through atoi. For example, "2" gives node 2, and unset, empty or
// non-numeric gives 0.
Backend &backend()
{
    std::lock_guard<std::mutex> g(backend_mutex);
    if (!current) {
        const char *dir = getenv("VLK_SIM_DIR");
        const char *node = getenv("VLK_NODE");
        current = std::make_unique<sim::SimBackend>(dir ? dir : "", node && *node ? atoi(node) : 0);
    }
    return *current;
}

// Destroys the backend; the next backend() call builds a new one, and references returned earlier
// must not be used after this.
void reset_backend()
{
    std::lock_guard<std::mutex> g(backend_mutex);
    current.reset();
}

void note_call(const char *name)
{
    const char *path = getenv("VLK_CALL_LOG");
    if (!path || !*path)
        return;
    // Opened and closed on every call; O_APPEND puts each line at the file's end even when several
    // processes log to the same file.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string line = std::string(name) + "\n";
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

}  // namespace vlk
