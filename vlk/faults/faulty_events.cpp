// Faults on the event manager's calls.
#include "faulty_pieces.h"

namespace vlk {

int FaultyEvents::attach_ipc()
{
    if (int f = faults_->code("eaipc", 1))
        return f;
    return inner_->attach_ipc();
}

int FaultyEvents::get_handle(evt_consumer_handle_t *handle, int consumer)
{
    if (int f = faults_->code("evt:handle", EM_EIO))
        return f;
    return inner_->get_handle(handle, consumer);
}

int FaultyEvents::get_next(evt_consumer_handle_t handle, bool wait, evt_t **evt)
{
    if (!handle || !evt)
        return EM_INVAL;
    if (int f = faults_->code("evt:next", EM_EIO))
        return f;
    return inner_->get_next(handle, wait, evt);
}

}  // namespace vlk
