#include "dump_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "collect/dumpfile.h"

// Absent or a regular file: anything else under a dump's name (a FIFO, a directory, a device, a
// link) could block an open, be followed, or be written through.
static bool free_or_regular(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

bool dump_open(dump_writer_t *w, const char *fname)
{
    if (snprintf(w->tmpname, sizeof(w->tmpname), "%s%s", fname, DUMP_TEMP_SUFFIX) >= (int)sizeof(w->tmpname))
        return false;
    if (!free_or_regular(fname) || !free_or_regular(w->tmpname))
        return false;
    // O_NONBLOCK and O_NOFOLLOW keep a FIFO or link planted after the check from blocking or
    // redirecting the open; fstat then refuses whatever is not a regular file.
    // Drive internals: the owner writes, the directory's group (support staff) reads, nobody else.
    int fd = open(w->tmpname, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, DUMP_FILE_MODE);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    // A temporary file left by an earlier run keeps its old mode through O_CREAT.
    if ((st.st_mode & 07777) != (mode_t)DUMP_FILE_MODE)
        fchmod(fd, DUMP_FILE_MODE);
    w->fd = fd;
    return true;
}

size_t dump_write(dump_writer_t *w, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(w->fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            break;
        }
        done += (size_t)n;
    }
    return done;
}

bool dump_close(dump_writer_t *w)
{
    int fd = w->fd;
    w->fd = -1;
    // Without the flush a rename can reach the disk before the data: after a power cut the final
    // name would hold an empty or short file that the record names.
    bool flushed = fsync(fd) == 0;
    int err = errno;
    bool closed = close(fd) == 0;
    if (!flushed)
        errno = err;
    return flushed && closed;
}

// Makes a rename in the directory of `path` durable.
static void flush_directory_of(const char *path)
{
    char dir[128 + 16];
    snprintf(dir, sizeof(dir), "%s", path);
    char *slash = strrchr(dir, '/');
    if (!slash)
        snprintf(dir, sizeof(dir), ".");
    else
        slash[slash == dir ? 1 : 0] = '\0';
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

bool dump_publish(dump_writer_t *w, const char *fname)
{
    if (rename(w->tmpname, fname) == 0) {
        flush_directory_of(fname);
        return true;
    }
    int err = errno;
    unlink(w->tmpname);
    errno = err;
    return false;
}

bool dump_keep_partial(dump_writer_t *w, const char *fname, char *partial, size_t size)
{
    if (w->fd >= 0)
        dump_close(w);
    struct stat st;
    bool kept = stat(w->tmpname, &st) == 0 && st.st_size > 0 &&
                snprintf(partial, size, "%s%s", fname, DUMP_PARTIAL_SUFFIX) < (int)size &&
                rename(w->tmpname, partial) == 0;
    if (kept)
        flush_directory_of(partial);
    else
        unlink(w->tmpname);
    return kept;
}

void dump_discard(dump_writer_t *w)
{
    if (w->fd >= 0)
        dump_close(w);
    unlink(w->tmpname);
}
