/*
 * Answers the platform's service calls from a simulated system described by files in one
 * directory. Answers are built from description(), which caches the parsed system.conf and parses
 * it again only when the file's size, inode or modification time changes. Before answering,
 * service, node and management calls look up a fault under an operation name, and a fault that
 * fires replaces the normal answer with an error code or text. Drive commands go to
 * run_drive_command, whose outcome becomes transport status and sense data.
 */
#include "sim_backend.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "drive.h"
#include "file_util.h"
#include "vlk_sys.h"

namespace vlk::sim {

namespace {
template <size_t N>
void copy_text(char (&dst)[N], const std::string &src)
{
    size_t n = std::min(src.size(), N - 1);
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// Fixed-width platform fields that need not be terminated (a full-width serial number).
template <size_t N>
void copy_field(char (&dst)[N], const std::string &src)
{
    // Zero-filling first pads a short value with zeros; a value of N bytes or more fills the field
    // with no terminator.
    memset(dst, 0, N);
    memcpy(dst, src.data(), std::min(src.size(), N));
}

// Doubles as the list of supported opcodes: management_call refuses any opcode that gets nullptr
// here. The name also forms the fault operation name.
const char *opcode_name(vlk_u32 op)
{
    switch (op) {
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

// The smallest request accepted for each opcode; management_call refuses a smaller mc_size before
// casting the request to the larger record.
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

void fill_disk_record(const DriveDesc &d, disk_t *out)
{
    // Zeroing first leaves every field the description does not set at zero; text fields are cut
    // to fit by copy_text.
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
    // Each port is named by the drive WWN shifted left two bits with 1 or 2 in the low bits, so
    // WWN 0x10 gives 0x41 and 0x42. The second port's last member is true only when a secondary
    // node is set (not negative).
    out->d_port[0] = port_t{(d.wwn << 2) | 1, d.primary, d.path};
    out->d_port[1] = port_t{(d.wwn << 2) | 2, d.secondary, d.secondary >= 0};
}

SimBackend::SimBackend(std::string sim_dir, int node) : dir_(std::move(sim_dir)), node_(node), faults_(dir_)
{
    try {
        make_dirs(dir_ + "/run");
    } catch (const std::exception &) {
        // reported by the first operation that needs the directory
    }
    // A non-empty VLK_PR_DB moves the repository elsewhere. The repository and event source get
    // callbacks that capture this and look up faults by operation name, with PR_EIO or EM_EIO as
    // the usual code.
    const char *db = getenv("VLK_PR_DB");
    repo_ = std::make_unique<SqliteRepository>(db && *db ? db : dir_ + "/repository.sqlite",
                                               [this](const char *op) { return fault_code(op, PR_EIO); });
    events_ = std::make_unique<SimEvents>(dir_, [this](const char *op) { return fault_code(op, EM_EIO); });
}

std::shared_ptr<const SystemDescription> SimBackend::description()
{
    // An empty directory means no simulated system was named, so every answer built on the
    // description fails with this text.
    if (dir_.empty())
        throw std::runtime_error("VLK_SIM_DIR is not set: no simulated system to talk to");
    std::string path = dir_ + "/system.conf";
    std::lock_guard<std::mutex> g(desc_mutex_);
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw std::runtime_error("no simulated system at " + path + ": " + strerror(errno));
    // The cache is reused only while size, inode and nanosecond modification time all match; a
    // rename into place changes the inode. If parsing throws, the old snapshot and stat values
    // stay, so the next call tries again.
    if (!desc_ || st.st_size != desc_size_ || st.st_ino != desc_ino_ || st.st_mtim.tv_sec != desc_mtime_.tv_sec ||
        st.st_mtim.tv_nsec != desc_mtime_.tv_nsec) {
        desc_ = std::make_shared<const SystemDescription>(SystemDescription::parse(read_file(path)));
        desc_size_ = st.st_size;
        desc_ino_ = st.st_ino;
        desc_mtime_ = st.st_mtim;
    }
    return desc_;
}

std::optional<Fault> SimBackend::take_fault(const std::string &op, std::optional<uint64_t> wwn)
{
    try {
        return faults_.take(op, wwn, node_);
    } catch (const std::exception &e) {
        // A broken faults file fails every operation it could apply to, with its reason.
        Fault f;
        f.op = op;
        f.code = -1;  // the operation's usual failure
        f.text = e.what();
        return f;
    }
}

int SimBackend::fault_code(const char *op, int usual)
{
    auto f = take_fault(op);
    // No fault gives 0; a positive fault code is returned as is, and 0 or a negative code gives
    // usual. With usual PR_EIO, a code-5 fault returns 5 and a broken faults file (code -1)
    // returns PR_EIO.
    return f ? (f->code > 0 ? f->code : usual) : 0;
}

int SimBackend::service_fault(const char *op)
{
    return fault_code(op, 1);
}

bool SimBackend::open_device()
{
    if (service_fault("sc_open"))
        return false;
    try {
        description();
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

int SimBackend::attach_system_manager()
{
    if (int f = service_fault("vlkopen_sys"))
        return f;
    try {
        description();
        return 0;
    } catch (const std::exception &) {
        return -1;
    }
}

int SimBackend::node_info(cinfo_t *ci)
{
    if (auto f = take_fault("cinfo")) {
        // The fault's own text is used when it has one; the code falls back to 1 as for service
        // faults.
        copy_text(ci->ci_hdr.io_ertxt, f->text.empty() ? "simulated node information failure" : f->text);
        return f->code > 0 ? f->code : 1;
    }
    try {
        auto sd = description();
        if (!sd->nodes.count(node_)) {
            copy_text(ci->ci_hdr.io_ertxt, "node " + std::to_string(node_) + " is not in the system");
            return 1;
        }
        ci->ci_cstate.cs_mynode = (vlk_u8)node_;
        ci->ci_cstate.cs_master = (vlk_u8)sd->system.master;
        ci->ci_cstate.cs_nodecount = (vlk_u8)sd->nodes.size();
        ci->ci_cstate.cs_online_mask = 0;
        // Each node below 32 sets its bit, so nodes 0, 1 and 3 give a mask of 11. Higher node
        // numbers are left out of the mask but still counted in cs_nodecount.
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

int SimBackend::fail(mcall_t *req, const std::string &text)
{
    copy_text(req->mc_ertxt, text);
    req->mc_status = 1;
    return 1;
}

int SimBackend::show_drives(mcall_t **req, const SystemDescription &sd)
{
    auto *pds = reinterpret_cast<pdscmd_t *>(*req);
    // A WWN of 0 in the request asks for every drive; any other value picks the drives with that
    // WWN.
    vlk_u64 only = pds->pscmd_spec.ps_wwn;
    std::vector<const DriveDesc *> chosen;
    for (const auto &d : sd.drives)
        if (only == 0 || d.wwn == only)
            chosen.push_back(&d);
    // The answer is the header followed by one disk record per chosen drive. When that exceeds
    // mc_size, the request is grown with realloc and *req is updated, so the caller's old pointer
    // must not be used afterward. If realloc fails, the old block is unchanged and carries the
    // error.
    size_t size = sizeof(pdscmd_t) + chosen.size() * sizeof(disk_t);
    if (size > (*req)->mc_size) {
        void *grown = realloc(*req, size);
        if (!grown)
            return fail(*req, "out of memory for the disk-show answer");
        *req = static_cast<mcall_t *>(grown);
        (*req)->mc_size = (vlk_u32)size;
        pds = reinterpret_cast<pdscmd_t *>(*req);
    }
    pds->pscmd_count = (vlk_u32)chosen.size();
    for (size_t i = 0; i < chosen.size(); i++)
        fill_disk_record(*chosen[i], &pds->pscmd_disks[i]);
    (*req)->mc_bufsize = (vlk_u32)(chosen.size() * sizeof(disk_t));
    return 0;
}

int SimBackend::management_call(mcall_t **req)
{
    mcall_t *m = *req;
    m->mc_ertxt[0] = '\0';
    m->mc_status = 0;
    const char *name = opcode_name(m->mc_opcode);
    if (!name)
        return fail(m, "unsupported management call opcode " + std::to_string(m->mc_opcode));
    if (m->mc_size < record_size(m->mc_opcode))
        return fail(m, std::string(name) + ": request of " + std::to_string(m->mc_size) + " bytes is too small");
    // The WWN lets a fault target one drive: disk-show calls pass it only when a single drive is
    // asked for, while the feature query always passes its WWN.
    std::optional<uint64_t> wwn;
    if (m->mc_opcode == MCPD_SHOW_DIRECT || m->mc_opcode == MCPD_SHOW) {
        vlk_u64 w = reinterpret_cast<pdscmd_t *>(m)->pscmd_spec.ps_wwn;
        if (w)
            wwn = w;
    } else if (m->mc_opcode == MCPD_SUPPORT_FEATURE) {
        wwn = reinterpret_cast<mcpd_feature_t *>(m)->feature_wwn;
    }
    // Fault names are the opcode name with an mcall: prefix, e.g. mcall:MCJB_SHOW.
    if (auto f = take_fault(std::string("mcall:") + name, wwn))
        return fail(m, f->text.empty() ? std::string(name) + ": simulated failure" : f->text);

    std::shared_ptr<const SystemDescription> sd;
    try {
        sd = description();
    } catch (const std::exception &e) {
        return fail(m, e.what());
    }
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
        const DriveDesc *d = sd->find_drive(r->feature_wwn);
        if (!d)
            return fail(m, "no drive with WWN " + wwn_text(r->feature_wwn));
        if (r->feature_key != DRIVE_FEATURE_WUXO && r->feature_key != DRIVE_FEATURE_SED &&
            r->feature_key != DRIVE_FEATURE_DFT)
            return fail(m, "unknown drive feature " + std::to_string((int)r->feature_key));
        // Only the WUXO feature can be reported as supported, and only when the drive has both sid
        // and feature set; SED and DFT are accepted but always answered false.
        r->feature_support = r->feature_key == DRIVE_FEATURE_WUXO ? (d->sid && d->feature) : false;
        return 0;
    }
    case MCJB_SHOW: {
        // Grown like the disk list: header plus one cage record per cage, with both *req and m
        // moved to the new block.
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
            jb.jb_astate.js_online = jb.jb_bstate.js_online = 1;
            copy_text(jb.jb_name, sd->cages[i].name.empty() ? "cage" + std::to_string(sd->cages[i].id)
                                                            : sd->cages[i].name);
        }
        m->mc_bufsize = (vlk_u32)(sd->cages.size() * sizeof(jbod_t));
        return 0;
    }
    case MCPD_SHOW:
    case MCPD_SHOW_DIRECT:
        return show_drives(req, *sd);
    }
    return fail(m, "unsupported management call");
}

status_t SimBackend::drive_command(const disk_t *pd, docdb_t *dc)
{
    dc->dc_xferedlen = 0;
    memset(dc->dc_sense, 0, sizeof(dc->dc_sense));
    dc->dc_hdr.io_ertxt[0] = '\0';
    auto transport = [dc](status_t st, const std::string &text) {
        copy_text(dc->dc_hdr.io_ertxt, text);
        dc->dc_status = (vlk_u32)st;
        return st;
    };
    // io_len must equal the command record plus its data buffer; any other size or command is
    // refused before the buffer is touched.
    if (dc->dc_hdr.io_cmd != SCCMD_DOCDB || dc->dc_hdr.io_len != sizeof(docdb_t) + dc->dc_buflen)
        return transport(TE_INVAL, "malformed drive command request");
    std::shared_ptr<const SystemDescription> sd;
    try {
        sd = description();
    } catch (const std::exception &e) {
        return transport(TE_FAIL, e.what());
    }
    const DriveDesc *d = sd->find_drive(pd->d_wwn);
    if (!d)
        return transport(TE_NOPATH, "no drive with WWN " + wwn_text(pd->d_wwn));
    int io_node = dc->dc_hdr.io_node;
    if (!d->path)
        return transport(TE_NOPATH, "drive " + wwn_text(d->wwn) + " has no primary path");
    // A drive with a primary path is reached only from its primary or secondary node; any other
    // node gets TE_NOPATH.
    if (io_node != d->primary && io_node != d->secondary)
        return transport(TE_NOPATH, "node " + std::to_string(io_node) + " has no path to drive " + wwn_text(d->wwn));
    ScsiOutcome o;
    try {
        o = run_drive_command(dir_, *d, io_node, node_, dc->dc_cdb, dc->dc_buffer, dc->dc_buflen, faults_);
    } catch (const std::exception &e) {
        return transport(TE_FAIL, e.what());
    }
    dc->dc_xferedlen = o.xfer;
    if (o.status == TE_CHKCOND) {
        // A check condition is returned as fixed-format sense data: 0x70 in byte 0, the sense key
        // in byte 2, additional length 10 in byte 7, and ASC and ASCQ in bytes 12 and 13.
        dc->dc_sense[0] = 0x70;
        dc->dc_sense[2] = o.key;
        dc->dc_sense[7] = 10;
        dc->dc_sense[12] = o.asc;
        dc->dc_sense[13] = o.ascq;
        copy_text(dc->dc_hdr.io_ertxt, "Check Condition");
    } else if (o.status != TE_PASS) {
        copy_text(dc->dc_hdr.io_ertxt, o.text);
    }
    dc->dc_status = (vlk_u32)o.status;
    return o.status;
}

void SimBackend::wait_master()
{
    // Watch the directory before each look, so a change made in between still wakes us.
    for (;;) {
        // A new watch is set up before each check, so a file written or renamed into the directory
        // after the check still wakes the read, and any such event leads to another check. A
        // description that cannot be read counts as not master. Without inotify, the loop polls
        // once a second.
        int fd = inotify_init1(IN_CLOEXEC);
        if (fd >= 0)
            inotify_add_watch(fd, dir_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
        try {
            if (description()->system.master == node_) {
                if (fd >= 0)
                    close(fd);
                return;
            }
        } catch (const std::exception &) {
        }
        if (fd < 0) {
            sleep(1);
            continue;
        }
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        (void)n;
        close(fd);
    }
}

}  // namespace vlk::sim
