// Event manager operations.
#include "../platform.h"
#include "call_log.h"
#include "master_work.h"
#include "vlk_evt.h"

#include <unistd.h>

int eaipc_get_phandle(int /*flags*/, eaipc_phandle_t *ph)
{
    vlk::note_call("eaipc_get_phandle");
    if (!ph)
        return EAIPC_FAIL;
    if (vlk::platform().events->attach_ipc())
        return EAIPC_FAIL;
    *ph = 0x1000u + (eaipc_phandle_t)getpid();
    return EAIPC_OK;
}

int evt_get_handle(evt_consumer_handle_t *handle, int consumer)
{
    vlk::note_call("evt_get_handle");
    return vlk::platform().events->get_handle(handle, consumer);
}

// This only checks that the handle is non-null; no threshold is changed.
int evt_set_no_max_threshold(evt_consumer_handle_t handle)
{
    return handle ? EM_SUCCESS : EM_INVAL;
}

int evt_get_next(evt_consumer_handle_t handle, int wait, int /*flags*/, evt_t **evt)
{
    // Marks the calling thread as working as master, so that each later disk_docdb on this thread
    // checks mastership first.
    vlk::note_master_thread();
    return vlk::platform().events->get_next(handle, wait != 0, evt);
}

int evt_ack(evt_consumer_handle_t handle, evt_t *evt)
{
    return vlk::platform().events->ack(handle, evt);
}

// total_len is ignored, and a null event is ignored as well.
void evt_free(evt_t *evt, vlk_u32 /*total_len*/)
{
    if (evt)
        vlk::platform().events->release(evt);
}
