// Management calls answered from the simulated system's description.
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim_pieces.h"
#include "text_fields.h"

namespace vlk::sim {

namespace {
// Minimum byte size a request must have for its opcode. An opcode not listed needs only the
// mcall_t header.
size_t record_size(vlk_u32 op)
{
    switch (op) {
    case MC_STARTUP_STATE: return sizeof(mc_startup_state_t);
    case MC_SYSINFO: return sizeof(sysinfo_t);
    case MCPD_SHOW_DIRECT:
    case MCPD_SHOW: return sizeof(pdscmd_t);
    case MCPD_SUPPORT_FEATURE: return sizeof(mcpd_feature_t);
    case MCJB_SHOW: return sizeof(showjbod_t);
    case MC_VERSIONS: return sizeof(sysversion_t);
    default: return sizeof(mcall_t);
    }
}
}  // namespace

// The record is zeroed first, so any field not set here and the padding of each text field read as
// zero. Both port identifiers come from the drive WWN shifted left two bits, with low bits 1 and
// 2; for example, WWN 0x10 gives 0x41 and 0x42. The second port's last member is true only when
// secondary is zero or more.
void fill_disk_record(const DriveDesc &d, disk_t *out)
{
    memset(out, 0, sizeof(*out));
    out->d_wwn = d.wwn;
    out->d_id = d.id;
    out->d_jpos.jp_jbid = d.cage;
    out->d_jpos.jp_sled = (vlk_u8)d.mag;
    out->d_jpos.jp_disk = (vlk_u8)d.slot;
    out->d_overall_state.ds_state = d.state;
    out->d_overall_state.ds_failed_flags = d.failed;
    copy_text(out->d_devid, d.product);
    copy_text(out->d_vendor_id, d.vendor);
    copy_text(out->d_prod_rev_level, d.fw);
    copy_text(out->d_serial_num, d.serial);
    out->d_sid = d.sid;
    out->d_port[0] = port_t{(d.wwn << 2) | 1, d.primary, d.path};
    out->d_port[1] = port_t{(d.wwn << 2) | 2, d.secondary, d.secondary >= 0};
}

// Succeeds only when the description can be loaded; the reason for a failure is discarded.
bool SimSystemManager::open_device()
{
    try {
        sys_->description();
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// Same test as open_device, reported as 0 or -1.
int SimSystemManager::attach()
{
    try {
        sys_->description();
        return 0;
    } catch (const std::exception &) {
        return -1;
    }
}

// Returns 1 with a reason when this node is not listed in the description. The online mask sets
// bit n for each listed node below 32; for example, nodes 0 and 2 give 5.
int SimSystemManager::node_info(cinfo_t *ci)
{
    try {
        auto sd = sys_->description();
        if (!sd->nodes.count(sys_->node())) {
            copy_text(ci->ci_hdr.io_ertxt, "node " + std::to_string(sys_->node()) + " is not in the system");
            return 1;
        }
        ci->ci_cstate.cs_mynode = (vlk_u8)sys_->node();
        ci->ci_cstate.cs_master = (vlk_u8)sd->system.master;
        ci->ci_cstate.cs_nodecount = (vlk_u8)sd->nodes.size();
        ci->ci_cstate.cs_online_mask = 0;
        for (int n : sd->nodes)
            if (n < 32)
                ci->ci_cstate.cs_online_mask |= 1u << n;
        copy_text(ci->ci_sysname, sd->system.name);
        return 0;
    } catch (const std::exception &e) {
        copy_text(ci->ci_hdr.io_ertxt, e.what());
        return 1;
    }
}

// Sets both the status and the error text and returns 1, so callers can return its result
// directly.
static int fail(mcall_t *req, const std::string &text)
{
    copy_text(req->mc_ertxt, text);
    req->mc_status = 1;
    return 1;
}

// A ps_wwn of 0 selects every drive. Otherwise it selects each drive with that WWN, scanning the
// list rather than the index, so duplicates are all returned. The answer is a pdscmd_t header plus
// one disk_t per chosen drive. A short buffer is grown with realloc. If that fails, the old buffer
// stays in *req and carries the error.
int SimSystemManager::show_drives(mcall_t **req, const SystemDescription &sd)
{
    auto *pds = reinterpret_cast<pdscmd_t *>(*req);
    vlk_u64 only = pds->pscmd_spec.ps_wwn;
    std::vector<const DriveDesc *> chosen;
    for (const auto &d : sd.drives)
        if (only == 0 || d.wwn == only)
            chosen.push_back(&d);
    size_t size = sizeof(pdscmd_t) + chosen.size() * sizeof(disk_t);
    if (size > (*req)->mc_size) {
        void *grown = realloc(*req, size);
        if (!grown)
            return fail(*req, "out of memory for the disk-show answer");
        *req = static_cast<mcall_t *>(grown);
        (*req)->mc_size = (vlk_u32)size;
        // realloc may move the block, so the typed pointer must be taken again from the new
        // address.
        pds = reinterpret_cast<pdscmd_t *>(*req);
    }
    pds->pscmd_count = (vlk_u32)chosen.size();
    for (size_t i = 0; i < chosen.size(); i++)
        fill_disk_record(*chosen[i], &pds->pscmd_disks[i]);
    (*req)->mc_bufsize = (vlk_u32)(chosen.size() * sizeof(disk_t));
    return 0;
}

// Clears status and error text, then rejects unknown opcodes and requests smaller than their
// record before any cast. The description is fetched once, so every field of one answer comes from
// the same snapshot.
int SimSystemManager::management_call(mcall_t **req)
{
    mcall_t *m = *req;
    m->mc_ertxt[0] = '\0';
    m->mc_status = 0;
    const char *name = mcall_opcode_name(m->mc_opcode);
    if (!name)
        return fail(m, "unsupported management call opcode " + std::to_string(m->mc_opcode));
    if (m->mc_size < record_size(m->mc_opcode))
        return fail(m, std::string(name) + ": request of " + std::to_string(m->mc_size) + " bytes is too small");

    std::shared_ptr<const IndexedDescription> sd;
    try {
        sd = sys_->description();
    } catch (const std::exception &e) {
        return fail(m, e.what());
    }
    // An opcode that has a name but no case below falls through to the final failure.
    switch (m->mc_opcode) {
    case MC_STARTUP_STATE: {
        auto *r = reinterpret_cast<mc_startup_state_t *>(m);
        r->mcss_startup_mode = sd->startup.mode;
        r->mcss_pfail_on = sd->startup.pfail;
        copy_text(r->mcss_state_text, sd->startup.text);
        return 0;
    }
    case MC_SYSINFO: {
        auto *r = reinterpret_cast<sysinfo_t *>(m);
        copy_field(r->si_sysname, sd->system.name);
        r->si_sysid = sd->system.id;
        copy_field(r->si_sernum, sd->system.serial);
        r->si_series = sd->system.series;
        r->si_nodecount = (vlk_u32)sd->nodes.size();
        r->si_master = (vlk_u32)sd->system.master;
        return 0;
    }
    case MC_VERSIONS: {
        auto *r = reinterpret_cast<sysversion_t *>(m);
        copy_field(r->sv_releaseversion, sd->system.release);
        copy_field(r->sv_buildversion, sd->system.build);
        return 0;
    }
    case MCPD_SUPPORT_FEATURE: {
        auto *r = reinterpret_cast<mcpd_feature_t *>(m);
        const DriveDesc *d = sd->drive(r->feature_wwn);
        if (!d)
            return fail(m, "no drive with WWN " + wwn_text(r->feature_wwn));
        if (r->feature_key != DRIVE_FEATURE_WUXO && r->feature_key != DRIVE_FEATURE_SED &&
            r->feature_key != DRIVE_FEATURE_DFT)
            return fail(m, "unknown drive feature " + std::to_string((int)r->feature_key));
        // Only WUXO can report support, and only when the drive has both sid and feature set. SED
        // and DFT are accepted but always answer false.
        r->feature_support = r->feature_key == DRIVE_FEATURE_WUXO ? (d->sid && d->feature) : false;
        return 0;
    }
    case MCJB_SHOW: {
        // The answer needs a showjbod_t header plus one jbod_t per cage. Both m and *req are
        // updated because realloc may move the block.
        size_t size = sizeof(showjbod_t) + sd->cages.size() * sizeof(jbod_t);
        if (size > m->mc_size) {
            void *grown = realloc(m, size);
            if (!grown)
                return fail(m, "out of memory for the cage list");
            *req = m = static_cast<mcall_t *>(grown);
            m->mc_size = (vlk_u32)size;
        }
        auto *r = reinterpret_cast<showjbod_t *>(m);
        r->showjbod_count = (vlk_u32)sd->cages.size();
        for (size_t i = 0; i < sd->cages.size(); i++) {
            jbod_t &jb = r->showjbod_jbods[i];
            memset(&jb, 0, sizeof(jb));
            jb.jb_id = sd->cages[i].id;
            copy_field(jb.jb_astate.js_prod_rev, sd->cages[i].fw_a);
            copy_field(jb.jb_bstate.js_prod_rev, sd->cages[i].fw_b);
            // Both sides are always reported online. A cage with no name is called "cage" plus its
            // id; cage 4, for example, becomes "cage4".
            jb.jb_astate.js_online = jb.jb_bstate.js_online = 1;
            copy_text(jb.jb_name, sd->cages[i].name.empty() ? "cage" + std::to_string(sd->cages[i].id)
                                                            : sd->cages[i].name);
        }
        // mc_bufsize counts only the cage records, not the header.
        m->mc_bufsize = (vlk_u32)(sd->cages.size() * sizeof(jbod_t));
        return 0;
    }
    case MCPD_SHOW:
    case MCPD_SHOW_DIRECT:
        return show_drives(req, *sd);
    }
    return fail(m, "unsupported management call");
}

}  // namespace vlk::sim
