// System-device requests.
#include <cstdlib>
#include <cstring>

#include "../platform.h"
#include "call_log.h"
#include "vlk_ioctl.h"

void *ioctl_alloc(vlk_u32 command, size_t size)
{
    vlk::note_call("ioctl_alloc");
    // A size below the header's size gives null. The record is zero-filled, so io_node is 0 unless
    // the caller sets it.
    if (size < sizeof(iohdr_t))
        return nullptr;
    auto *h = static_cast<iohdr_t *>(calloc(1, size));
    if (!h)
        return nullptr;
    h->io_cmd = command;
    h->io_len = (vlk_u32)size;
    return h;
}

int ioctl_check(void *request)
{
    vlk::note_call("ioctl_check");
    auto *h = static_cast<iohdr_t *>(request);
    if (!h)
        return -1;
    // Only a GETCINFO request that is large enough to hold a cinfo_t is carried out. Any other
    // request gets an explanation in io_ertxt and -1.
    if (h->io_cmd == SCCMD_GETCINFO && h->io_len >= sizeof(cinfo_t))
        return vlk::platform().system->node_info(static_cast<cinfo_t *>(request));
    snprintf(h->io_ertxt, sizeof(h->io_ertxt), "unsupported request 0x%08X of %u bytes", h->io_cmd, h->io_len);
    return -1;
}

void ioctl_free_raw(void *request)
{
    free(request);
}
