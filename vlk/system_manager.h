// The system manager: start-up state, system, cage and drive information, versions and the
// feature query, answered to management calls; also the start-up services around it.
#pragma once

#include "vlk_ioctl.h"
#include "vlk_mcall.h"

namespace vlk {

class SystemManager {
public:
    virtual ~SystemManager() = default;
    // True once the system device can be opened.
    virtual bool open_device() = 0;
    // 0 once attached to the system manager.
    virtual int attach() = 0;
    // Fills this node's information; 0 on success, else io_ertxt holds the reason.
    virtual int node_info(cinfo_t *ci) = 0;
    // A management call; a variable-length answer may replace *req. 0 on success, else mc_ertxt is set.
    virtual int management_call(mcall_t **req) = 0;
    // 0 when a platform thread may be started now.
    virtual int thread_admission() { return 0; }
};

// The operation name of a management call opcode ("MC_SYSINFO"), or null for an unknown one.
const char *mcall_opcode_name(vlk_u32 opcode);

}  // namespace vlk
