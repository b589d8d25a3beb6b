/*
 * Appends each platform call's name as one line to the file named by $VLK_CALL_LOG, and does
 * nothing when that variable is unset or empty or the file cannot be opened.
 */
#include "call_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vlk {

void note_call(const char *name)
{
    const char *path = getenv("VLK_CALL_LOG");
    if (!path || !*path)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string line = std::string(name) + "\n";
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

}  // namespace vlk
