// Management calls of a Linux node: its identity from the configuration file, its drives from udev.
#include <cstdlib>
#include <cstring>

#include "../sim/description.h"
#include "../sim/text_fields.h"
#include "host_pieces.h"

namespace vlk::host {

using sim::copy_field;
using sim::copy_text;

namespace {
// The highest node whose bit fits a mask built from 1u; node_info gives any higher node an empty
// mask, since shifting 1u by 32 or more is undefined.
const int MAX_MASK_NODE = 31;

// Sets the error text and status 1 and returns 1, so a handler can return it as the call's result.
int fail(mcall_t *req, const std::string &text)
{
    copy_text(req->mc_ertxt, text);
    req->mc_status = 1;
    return 1;
}

// Makes room for `count` trailing records after the fixed part of `fixed` bytes.
template <class Rec>
bool grow(mcall_t **req, size_t fixed, size_t count)
{
    // With count 3 the size is the fixed part plus three records; a request already that large is
    // left as it is.
    size_t size = fixed + count * sizeof(Rec);
    if (size <= (*req)->mc_size)
        return true;
    // realloc may move the block, so *req is replaced and callers must re-read it; on failure the
    // old block stays valid for fail().
    void *grown = realloc(*req, size);
    if (!grown)
        return false;
    *req = static_cast<mcall_t *>(grown);
    (*req)->mc_size = (vlk_u32)size;
    return true;
}
}  // namespace

void fill_disk(const SystemDrive &owned, disk_t *out)
{
    const LocalDrive &d = owned.drive;
    // Zeroing first leaves every field not set below at zero.
    memset(out, 0, sizeof(*out));
    out->d_wwn = d.wwn;
    out->d_id = (vlk_u32)d.sg_number;
    out->d_jpos.jp_jbid = d.cage;
    out->d_jpos.jp_sled = 0;
    out->d_jpos.jp_disk = (vlk_u8)d.slot;
    out->d_overall_state.ds_state = PDS_VALID;
    copy_text(out->d_devid, d.product);
    copy_text(out->d_vendor_id, d.vendor);
    copy_text(out->d_prod_rev_level, d.revision);
    copy_text(out->d_serial_num, d.serial);
    // Whether a drive's history is collected is this node's answer to the feature query: yes for
    // every drive it could identify.
    out->d_sid = true;
    // A path's handle is the drive's /dev/sgN number on the node that owns the path.
    out->d_port[0] = port_t{(vlk_u64)d.sg_number, owned.primary, true};
    // A secondary of -1 means no other node sees the drive, so the second port is marked invalid,
    // with node -1.
    if (owned.secondary >= 0)
        out->d_port[1] = port_t{(vlk_u64)owned.secondary_sg, owned.secondary, true};
    else
        out->d_port[1] = port_t{0, -1, false};
}

int HostSystemManager::node_info(cinfo_t *ci)
{
    ci->ci_cstate.cs_mynode = (vlk_u8)node_;
    ci->ci_cstate.cs_master = (vlk_u8)node_;
    ci->ci_cstate.cs_nodecount = 1;
    // Node 3 gives mask 0x8; node 40 gives 0.
    ci->ci_cstate.cs_online_mask = node_ <= MAX_MASK_NODE ? 1u << node_ : 0;
    copy_text(ci->ci_sysname, id_.name);
    return 0;
}

int HostSystemManager::show_drives(mcall_t **req)
{
    // A WWN of 0 asks for every drive; any other value keeps only the records of that WWN.
    vlk_u64 only = reinterpret_cast<pdscmd_t *>(*req)->pscmd_spec.ps_wwn;
    std::shared_ptr<const std::vector<SystemDrive>> all;
    std::string why;
    // Discovers again first, so the answer reflects what udev shows now; the shared pointer `all`
    // keeps the records that `chosen` points into alive.
    if (!directory_->system_drives(*drives_->refresh_shared(), &all, &why))
        return fail(*req, why);
    std::vector<const SystemDrive *> chosen;
    for (const SystemDrive &d : *all)
        if (only == 0 || d.drive.wwn == only)
            chosen.push_back(&d);
    if (!grow<disk_t>(req, sizeof(pdscmd_t), chosen.size()))
        return fail(*req, "out of memory for the disk-show answer");
    // grow may have moved the request, so the typed pointer is taken only after it.
    auto *pds = reinterpret_cast<pdscmd_t *>(*req);
    pds->pscmd_count = (vlk_u32)chosen.size();
    for (size_t i = 0; i < chosen.size(); i++)
        fill_disk(*chosen[i], &pds->pscmd_disks[i]);
    (*req)->mc_bufsize = (vlk_u32)(chosen.size() * sizeof(disk_t));
    return 0;
}

int HostSystemManager::show_cages(mcall_t **req)
{
    // The enclosures that hold this node's drives, with the revision level of each as both sides'.
    // They are those of the last discovery: each stamp of an upgrade follows the one disk-show that
    // listed its drives, and discovering again for every stamp costs the node's every drive.
    std::shared_ptr<const LocalDrives::Cages> cages = drives_->cages();
    std::lock_guard<std::mutex> g(cages_m_);
    // LocalDrives hands out the same object until the next discovery, and cages_of_ holding it
    // keeps its address from being reused, so equal pointers mean cage_records_ are still current.
    if (cages != cages_of_) {
        cage_records_.clear();
        for (const auto &[id, fw] : *cages) {
            jbod_t jb;
            memset(&jb, 0, sizeof(jb));
            jb.jb_id = id;
            copy_text(jb.jb_astate.js_prod_rev, fw);
            copy_text(jb.jb_bstate.js_prod_rev, fw);
            jb.jb_astate.js_online = jb.jb_bstate.js_online = 1;
            copy_text(jb.jb_name, "enclosure" + std::to_string(id));
            cage_records_.push_back(jb);
        }
        cages_of_ = std::move(cages);
    }
    // cages_m_ stays held through the copy, so a concurrent rebuild cannot change cage_records_
    // while they are copied.
    if (!grow<jbod_t>(req, sizeof(showjbod_t), cage_records_.size()))
        return fail(*req, "out of memory for the cage list");
    auto *r = reinterpret_cast<showjbod_t *>(*req);
    r->showjbod_count = (vlk_u32)cage_records_.size();
    if (!cage_records_.empty())
        memcpy(r->showjbod_jbods, cage_records_.data(), cage_records_.size() * sizeof(jbod_t));
    (*req)->mc_bufsize = (vlk_u32)(cage_records_.size() * sizeof(jbod_t));
    return 0;
}

bool HostSystemManager::in_system(uint64_t wwn, std::string *why)
{
    // A cheap check of this node's drives first, which itself discovers once for an unknown WWN;
    // then the directory over the last discovery, without discovering again.
    if (drives_->sees(wwn))
        return true;
    std::shared_ptr<const std::vector<SystemDrive>> all;
    if (!directory_->system_drives(*drives_->last_seen(), &all, why))
        return false;
    for (const SystemDrive &d : *all)
        if (d.drive.wwn == wwn)
            return true;
    *why = "no drive with WWN " + sim::wwn_text(wwn) + " in the system";
    return false;
}

int HostSystemManager::management_call(mcall_t **req)
{
    mcall_t *m = *req;
    // Status and error text are cleared first, so a successful answer carries no earlier error.
    m->mc_ertxt[0] = '\0';
    m->mc_status = 0;
    const char *name = mcall_opcode_name(m->mc_opcode);
    // Opcodes without a name fail here; named ones this node does not answer fail in default; each
    // answered case breaks to the size error when the request is smaller than its record.
    if (!name)
        return fail(m, "unsupported management call opcode " + std::to_string(m->mc_opcode));
    switch (m->mc_opcode) {
    case MC_STARTUP_STATE: {
        if (m->mc_size < sizeof(mc_startup_state_t))
            break;
        auto *r = reinterpret_cast<mc_startup_state_t *>(m);
        r->mcss_startup_mode = MS_STARTED;
        r->mcss_pfail_on = false;
        copy_text(r->mcss_state_text, "System is started");
        return 0;
    }
    case MC_SYSINFO: {
        if (m->mc_size < sizeof(sysinfo_t))
            break;
        auto *r = reinterpret_cast<sysinfo_t *>(m);
        copy_field(r->si_sysname, id_.name);
        r->si_sysid = id_.id;
        copy_field(r->si_sernum, id_.serial);
        r->si_series = id_.series;
        r->si_nodecount = 1;
        r->si_master = (vlk_u32)node_;
        return 0;
    }
    case MC_VERSIONS: {
        if (m->mc_size < sizeof(sysversion_t))
            break;
        auto *r = reinterpret_cast<sysversion_t *>(m);
        copy_field(r->sv_releaseversion, id_.release);
        copy_field(r->sv_buildversion, id_.build);
        return 0;
    }
    case MCPD_SUPPORT_FEATURE: {
        if (m->mc_size < sizeof(mcpd_feature_t))
            break;
        auto *r = reinterpret_cast<mcpd_feature_t *>(m);
        std::string why;
        if (!in_system(r->feature_wwn, &why))
            return fail(m, why);
        // The answer depends only on the key: any drive in the system supports DRIVE_FEATURE_WUXO
        // and nothing else.
        r->feature_support = r->feature_key == DRIVE_FEATURE_WUXO;
        return 0;
    }
    case MCJB_SHOW:
        if (m->mc_size < sizeof(showjbod_t))
            break;
        return show_cages(req);
    case MCPD_SHOW:
    case MCPD_SHOW_DIRECT:
        if (m->mc_size < sizeof(pdscmd_t))
            break;
        return show_drives(req);
    default:
        return fail(m, std::string(name) + " is not answered on a Linux node");
    }
    // Reached only through a case's break, when mc_size is below that case's record size.
    return fail(m, std::string(name) + ": request of " + std::to_string(m->mc_size) + " bytes is too small");
}

}  // namespace vlk::host
