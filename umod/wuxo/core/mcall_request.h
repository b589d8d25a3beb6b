// Ownership of one management call request: released on every path.
#pragma once

#include "vlk_cxx.h"

template <class R>
class mc_request {
public:
    mc_request() = default;
    explicit mc_request(int opcode) { reset(opcode); }
    ~mc_request() { release(); }
    mc_request(const mc_request &) = delete;
    mc_request &operator=(const mc_request &) = delete;

    void reset(int opcode)
    {
        release();
        req_ = static_cast<R *>(mcall_alloc(opcode, sizeof(R)));
    }
    void release()
    {
        if (req_)
            mcall_free(req_);
        req_ = nullptr;
    }
    explicit operator bool() const { return req_ != nullptr; }
    R *operator->() const { return req_; }
    R *get() const { return req_; }
    // The address vlkcall needs: a variable-length answer may replace the record.
    R **addr() { return &req_; }

private:
    R *req_ = nullptr;
};
