// Management calls.
#include <cstdlib>
#include <cstring>

#include "../platform.h"
#include "call_log.h"
#include "vlk_mcall.h"

namespace vlk {
// Gives null for any opcode outside the seven listed.
const char *mcall_opcode_name(vlk_u32 opcode)
{
    switch (opcode) {
    case MC_STARTUP_STATE: return "MC_STARTUP_STATE";
    case MC_SYSINFO: return "MC_SYSINFO";
    case MCPD_SHOW_DIRECT: return "MCPD_SHOW_DIRECT";
    case MCPD_SUPPORT_FEATURE: return "MCPD_SUPPORT_FEATURE";
    case MCJB_SHOW: return "MCJB_SHOW";
    case MC_VERSIONS: return "MC_VERSIONS";
    case MCPD_SHOW: return "MCPD_SHOW";
    default: return nullptr;
    }
}
}  // namespace vlk

// A wwn of 0 leaves the selection at every drive.
void pdspec_all(pdspec_t *spec)
{
    spec->ps_flags = PS_ALL;
    spec->ps_wwn = 0;
}

void *mcall_alloc(int opcode, size_t size)
{
    vlk::note_call("mcall_alloc");
    // A size smaller than the header gives null; mc_bufsize starts at 0 because the block is
    // zero-filled.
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

// MCPD_SUPPORT_FEATURE and MCJB_SHOW must go through vlkmcall, and every other opcode through
// vlkcall.
static bool needs_mcall_entry(vlk_u32 opcode)
{
    return opcode == MCPD_SUPPORT_FEATURE || opcode == MCJB_SHOW;
}

static int call(mcall_t **request, bool via_mcall)
{
    if (!request || !*request)
        return -1;
    // On a mismatch nothing is sent. For example, MCJB_SHOW passed to vlkcall_raw gives "opcode
    // 198 must go through vlkmcall" and -1.
    if (needs_mcall_entry((*request)->mc_opcode) != via_mcall) {
        snprintf((*request)->mc_ertxt, sizeof((*request)->mc_ertxt), "opcode %u must go through %s",
                 (*request)->mc_opcode, via_mcall ? "vlkcall" : "vlkmcall");
        return -1;
    }
    // The platform may swap *request for a larger answer, so callers must reread their pointer
    // after the call.
    return vlk::platform().system->management_call(request);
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
