// Ownership of one drive command request with its data buffer: released on every path.
#pragma once

#include <cstddef>

#include "vlk_docdb.h"

class docdb_request {
public:
    explicit docdb_request(size_t buflen)
        : dc_(static_cast<docdb_t *>(ioctl_alloc(SCCMD_DOCDB, sizeof(docdb_t) + buflen)))
    {
    }
    ~docdb_request() { ioctl_free(&dc_); }
    docdb_request(const docdb_request &) = delete;
    docdb_request &operator=(const docdb_request &) = delete;

    docdb_t *get() const { return dc_; }

private:
    docdb_t *dc_;
};
