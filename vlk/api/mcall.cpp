// Management calls.
#include <cstdlib>
#include <cstring>

#include "../backend.h"
#include "call_log.h"
#include "vlk_mcall.h"

void pdspec_all(pdspec_t *spec)
{
    spec->ps_flags = PS_ALL;
    spec->ps_wwn = 0;
}

void *mcall_alloc(int opcode, size_t size)
{
    vlk::note_call("mcall_alloc");
    if (size < sizeof(mcall_t))
        return nullptr;
    auto *m = static_cast<mcall_t *>(calloc(1, size));
    if (!m)
        return nullptr;
    m->mc_opcode = (vlk_u32)opcode;
    m->mc_size = (vlk_u32)size;
    return m;
}

void mcall_free(void *request)
{
    free(request);
}

static bool needs_mcall_entry(vlk_u32 opcode)
{
    return opcode == MCPD_SUPPORT_FEATURE || opcode == MCJB_SHOW;
}

static int call(mcall_t **request, bool via_mcall)
{
    if (!request || !*request)
        return -1;
    if (needs_mcall_entry((*request)->mc_opcode) != via_mcall) {
        snprintf((*request)->mc_ertxt, sizeof((*request)->mc_ertxt), "opcode %u must go through %s",
                 (*request)->mc_opcode, via_mcall ? "vlkcall" : "vlkmcall");
        return -1;
    }
    return vlk::backend().management_call(request);
}

int vlkcall_raw(mcall_t **request)
{
    vlk::note_call("vlkcall");
    return call(request, false);
}

int vlkmcall_raw(mcall_t **request)
{
    vlk::note_call("vlkmcall");
    return call(request, true);
}
