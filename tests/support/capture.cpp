/*
 * Runs a callable while one file descriptor points at an unlinked temporary file, then returns
 * what was written there. Stdout and stderr share this path. `split_lines` breaks text at
 * newlines. `log_messages` uses it to strip the "<time> {<pid>}" prefix from daemon log lines.
 */
#include "capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace wuxo_test {

static std::string capture_fd(int fd, FILE *stream, const std::function<void()> &fn)
{
    // Flushing first keeps output buffered before the call out of the capture.
    fflush(stream);
    char path[] = "/tmp/wuxo-capture-XXXXXX";
    int tmp = mkstemp(path);
    if (tmp < 0)
        throw std::runtime_error("mkstemp failed");
    // Unlinked at once: the file lives only while `tmp` is open.
    unlink(path);
    int saved = dup(fd);
    dup2(tmp, fd);
    try {
        fn();
    } catch (...) {
        fflush(stream);
        dup2(saved, fd);
        close(saved);
        close(tmp);
        throw;
    }
    // Flushed before restoring, so text still buffered by the callee lands in the file.
    fflush(stream);
    dup2(saved, fd);
    close(saved);
    std::string out;
    // The descriptor shares its offset with the redirected fd, which is now at the end, so it is
    // rewound.
    lseek(tmp, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(tmp, buf, sizeof(buf))) > 0)
        out.append(buf, (size_t)n);
    close(tmp);
    return out;
}

std::string capture_stdout(const std::function<void()> &fn) { return capture_fd(1, stdout, fn); }
std::string capture_stderr(const std::function<void()> &fn) { return capture_fd(2, stderr, fn); }

std::vector<std::string> split_lines(const std::string &text)
{
    // A final line without a newline is kept, and a trailing newline adds no empty line:
    // "a\n\nb\n" gives "a", "", "b".
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

std::vector<std::string> log_messages(const std::string &text)
{
    std::vector<std::string> out;
    for (const std::string &l : split_lines(text)) {
        // Keeps what follows the first "} " on lines that also contain " {": "t {77} started"
        // gives "started".
        size_t close = l.find("} ");
        if (l.empty() || close == std::string::npos || l.find(" {") == std::string::npos)
            continue;
        out.push_back(l.substr(close + 2));
    }
    return out;
}

}  // namespace wuxo_test
