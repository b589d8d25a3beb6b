// Faults on the start-up services, the management calls and thread creation.
#include <cstdio>

#include "faulty_pieces.h"

namespace vlk {

bool FaultySystemManager::open_device()
{
    // open_device returns bool, so any fault's code is dropped and only false reaches the caller.
    if (faults_->code("sc_open", 1))
        return false;
    return inner_->open_device();
}

int FaultySystemManager::attach()
{
    if (int f = faults_->code("vlkopen_sys", 1))
        return f;
    return inner_->attach();
}

int FaultySystemManager::node_info(cinfo_t *ci)
{
    if (auto f = faults_->take("cinfo")) {
        // Unlike the code() path, this writes the fault's text into the reply's error text, and a
        // fault without a positive code returns 1.
        snprintf(ci->ci_hdr.io_ertxt, sizeof(ci->ci_hdr.io_ertxt), "%s",
                 f->text.empty() ? "simulated node information failure" : f->text.c_str());
        return f->code > 0 ? f->code : 1;
    }
    return inner_->node_info(ci);
}

int FaultySystemManager::management_call(mcall_t **req)
{
    mcall_t *m = *req;
    const char *name = mcall_opcode_name(m->mc_opcode);
    // No fault is looked up for an opcode without a name, so the request goes straight through.
    if (!name)
        return inner_->management_call(req);
    std::optional<uint64_t> wwn;
    // The WWN is read only when mc_size covers the whole command structure, and a show whose WWN
    // is 0 takes no WWN.
    if ((m->mc_opcode == MCPD_SHOW_DIRECT || m->mc_opcode == MCPD_SHOW) && m->mc_size >= sizeof(pdscmd_t)) {
        vlk_u64 w = reinterpret_cast<pdscmd_t *>(m)->pscmd_spec.ps_wwn;
        if (w)
            wwn = w;
    } else if (m->mc_opcode == MCPD_SUPPORT_FEATURE && m->mc_size >= sizeof(mcpd_feature_t)) {
        wwn = reinterpret_cast<mcpd_feature_t *>(m)->feature_wwn;
    }
    if (auto f = faults_->take(std::string("mcall:") + name, wwn)) {
        std::string text = f->text.empty() ? std::string(name) + ": simulated failure" : f->text;
        snprintf(m->mc_ertxt, sizeof(m->mc_ertxt), "%s", text.c_str());
        // The request's status and the return value both say failure, and the inner manager never
        // sees the call.
        m->mc_status = 1;
        return 1;
    }
    return inner_->management_call(req);
}

int FaultySystemManager::thread_admission()
{
    if (int f = faults_->code("thread", 1))
        return f;
    return inner_->thread_admission();
}

}  // namespace vlk
