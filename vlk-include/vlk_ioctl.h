// System-device requests: a header (iohdr_t) followed by the command's own record.
#pragma once

#include "vlk_types.h"

VLK_BEGIN_DECLS

#define SCCMD_GETCINFO 0xC0561245u
#define SCCMD_DOCDB 0xC056123Eu

typedef struct iohdr_t {
    vlk_u8 io_node;        // node that runs the request
    vlk_u8 io_pad[3];
    vlk_u32 io_cmd;        // SCCMD_*
    vlk_u32 io_len;        // whole request length in bytes
    vlk_u32 io_status;
    char io_ertxt[512];    // platform error text
    vlk_u8 io_reserved[64];
} iohdr_t;
VLK_STATIC_ASSERT(sizeof(iohdr_t) == 592, "iohdr_t is 592 bytes");

typedef struct cstate_t {
    vlk_u8 cs_mynode;      // this node's number
    vlk_u8 cs_master;      // current master node
    vlk_u8 cs_nodecount;
    vlk_u8 cs_pad;
    vlk_u32 cs_online_mask;
} cstate_t;

typedef struct cinfo_t {
    iohdr_t ci_hdr;
    cstate_t ci_cstate;
    char ci_sysname[32];
    vlk_u8 ci_reserved[72];
} cinfo_t;

// Allocates a zero-filled request of `size` bytes with io_cmd and io_len set.
void *ioctl_alloc(vlk_u32 command, size_t size);
// Performs the request; 0 on success.
int ioctl_check(void *request);
// Releases a request (C++ callers: ioctl_free(&request) of vlk_cxx.h empties the pointer too).
void ioctl_free_raw(void *request);

VLK_END_DECLS
