/*
 * Wraps POSIX file calls in helpers that read, write, append, create directories and lock, and
 * turns any failure into std::runtime_error whose text carries the path and strerror(errno).
 * Whole-file writes go through a per-process temporary file and a rename. Appends reopen the file
 * with O_APPEND on each call. FileLock holds an flock exclusive lock on its open descriptor until
 * it is destroyed, so processes sharing a lock file take turns.
 */
#include "file_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vlk::sim {

namespace {
const size_t READ_CHUNK = 65536;
}  // namespace

static std::string errtext(const std::string &what, const std::string &path)
{
    return what + " " + path + ": " + strerror(errno);
}

std::string read_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(errtext("cannot open", path));
    std::string out;
    char buf[READ_CHUNK];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // close can overwrite errno, so the read error is saved and put back before the
            // message is built from it.
            int e = errno;
            close(fd);
            errno = e;
            throw std::runtime_error(errtext("cannot read", path));
        }
        if (n == 0)
            break;
        out.append(buf, (size_t)n);
    }
    close(fd);
    return out;
}

std::string read_file_if_exists(const std::string &path)
{
    if (!file_exists(path))
        return "";
    return read_file(path);
}

bool file_exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

static void write_all(int fd, const std::string &content, const std::string &path)
{
    size_t off = 0;
    // write may store fewer bytes than asked, so the loop advances by what was written until every
    // byte is out, retrying on EINTR.
    while (off < content.size()) {
        ssize_t n = write(fd, content.data() + off, content.size() - off);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(errtext("cannot write", path));
        }
        off += (size_t)n;
    }
}

void write_file_atomic(const std::string &path, const std::string &content)
{
    // The pid in the temporary name keeps two processes writing the same path from sharing a
    // temporary; rename then swaps the target in one step.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error(errtext("cannot create", tmp));
    try {
        write_all(fd, content, tmp);
    } catch (...) {
        close(fd);
        unlink(tmp.c_str());
        throw;
    }
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        throw std::runtime_error(errtext("cannot rename to", path));
    }
}

void append_file(const std::string &path, const std::string &content)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error(errtext("cannot open", path));
    try {
        write_all(fd, content, path);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
}

void make_dirs(const std::string &path)
{
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Each pass creates the prefix before the next '/', then finally the whole path, and
        // accepts directories that already exist. Searching from pos+1 skips a leading '/', so
        // "/a/b" creates "/a" then "/a/b".
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty())
            continue;
        if (mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST)
            throw std::runtime_error(errtext("cannot create directory", cur));
    }
}

FileLock::FileLock(const std::string &path)
{
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw std::runtime_error(errtext("cannot open lock", path));
    // flock blocks until the lock is free; only an interruption is retried, and any other failure
    // closes the descriptor before throwing.
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd_);
            throw std::runtime_error(errtext("cannot lock", path));
        }
    }
}

FileLock::~FileLock()
{
    if (fd_ >= 0) {
        flock(fd_, LOCK_UN);
        close(fd_);
    }
}

}  // namespace vlk::sim
