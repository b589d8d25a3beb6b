// Faults on the event manager's calls.
#include <stdexcept>

#include "faulty_pieces.h"

namespace vlk {

// A fault whose own code is not positive returns 1 instead; when no fault fires, code() gives 0
// and the call goes through to the inner event source.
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
    // These arguments are checked before any fault is taken, so bad arguments return EM_INVAL
    // without using up an evt:next fault.
    if (!handle || !evt)
        return EM_INVAL;
    if (int f = faults_->code("evt:next", EM_EIO))
        return f;
    return inner_->get_next(handle, wait, evt);
}

std::string FaultyEvents::post_with_faults(const std::function<std::string()> &queue)
{
    if (auto f = faults_->take("evt:post"))
        throw std::runtime_error(f->text.empty() ? "the event queue does not answer; the event was not queued" : f->text);
    // If queue() throws, its exception passes out as it is, and evt:post-unanswered keeps its use.
    std::string name = queue();
    if (auto f = faults_->take("evt:post-unanswered"))
        throw std::runtime_error(f->text.empty() ? "the event queue gave no answer: event " + name +
                                                       " may or may not be queued"
                                                 : f->text);
    return name;
}

std::string FaultyEvents::post(int consumer, const std::string &bytes)
{
    // The lambda captures by reference, which holds because post_with_faults runs it before
    // returning.
    return post_with_faults([&] { return inner_->post(consumer, bytes); });
}

std::string FaultyEvents::post_once(int consumer, const std::string &bytes, const PostKey &key)
{
    return post_with_faults([&] { return inner_->post_once(consumer, bytes, key); });
}

}  // namespace vlk
