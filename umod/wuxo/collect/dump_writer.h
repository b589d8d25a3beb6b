// A dump in the making: written under a temporary name beside its final name and renamed to it
// only when every piece was written, flushed to the disk and the file closed, so that a dump under
// a final name is always complete, also after a power cut. What an incomplete pull wrote is kept
// under a name that says so. Nothing that sits in the dump directory can make it block.
#pragma once

#include <cstddef>

struct dump_writer_t {
    int fd = -1;
    char tmpname[128 + 8] = "";
};

// Creates the temporary file of the dump `fname`. Fails, without blocking and without touching
// it, when `fname` or the temporary name is taken by anything but a regular file.
bool dump_open(dump_writer_t *w, const char *fname);
// Writes `len` bytes; returns how many were written (fewer on failure, errno set).
size_t dump_write(dump_writer_t *w, const void *data, size_t len);
// Flushes the file to the disk and closes it; false when either failed (the bytes may be lost).
bool dump_close(dump_writer_t *w);
// Gives the closed, complete dump its final name and flushes the directory entry; false (errno
// set) when the rename failed, and then the temporary file is removed.
bool dump_publish(dump_writer_t *w, const char *fname);
// Closes (when open) an incomplete dump and keeps what it holds as `partial` (the final name and
// DUMP_PARTIAL_SUFFIX); an empty one is removed. True when a partial dump was kept.
bool dump_keep_partial(dump_writer_t *w, const char *fname, char *partial, size_t size);
// Closes (when open) and removes the temporary file of an incomplete dump.
void dump_discard(dump_writer_t *w);
