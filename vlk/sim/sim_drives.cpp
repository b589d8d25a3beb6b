/*
 * Carries drive commands from the platform to simulated drives, taking the current description
 * from the shared SimSystem. drive_command checks the request, finds the drive by WWN and confirms
 * that the sending node has a path. run_drive_command then produces an outcome that becomes
 * transport status, transferred length and sense data. note_answered_elsewhere turns a command
 * already answered on another route back into an outcome and passes it to record_answered_command
 * with the same drive files.
 */
#include "../scsi_text.h"
#include "drive.h"
#include "sim_pieces.h"
#include "text_fields.h"

namespace vlk::sim {

status_t SimDrives::drive_command(const disk_t *pd, docdb_t *dc)
{
    dc->dc_xferedlen = 0;
    memset(dc->dc_sense, 0, sizeof(dc->dc_sense));
    dc->dc_hdr.io_ertxt[0] = '\0';
    auto transport = [dc](status_t st, const std::string &text) {
        copy_text(dc->dc_hdr.io_ertxt, text);
        dc->dc_status = (vlk_u32)st;
        return st;
    };
    if (dc->dc_hdr.io_cmd != SCCMD_DOCDB || dc->dc_hdr.io_len != sizeof(docdb_t) + dc->dc_buflen)
        return transport(TE_INVAL, "malformed drive command request");
    std::shared_ptr<const IndexedDescription> sd;
    try {
        sd = sys_->description();
    } catch (const std::exception &e) {
        return transport(TE_FAIL, e.what());
    }
    const DriveDesc *d = sd->drive(pd->d_wwn);
    if (!d)
        return transport(TE_NOPATH, "no drive with WWN " + wwn_text(pd->d_wwn));
    int io_node = dc->dc_hdr.io_node;
    if (!d->path)
        return transport(TE_NOPATH, "drive " + wwn_text(d->wwn) + " has no primary path");
    if (io_node != d->primary && io_node != d->secondary)
        return transport(TE_NOPATH, "node " + std::to_string(io_node) + " has no path to drive " + wwn_text(d->wwn));
    ScsiOutcome o;
    try {
        o = run_drive_command(files_, sys_->dir(), *d, io_node, dc->dc_cdb, dc->dc_buffer, dc->dc_buflen);
    } catch (const std::exception &e) {
        return transport(TE_FAIL, e.what());
    }
    dc->dc_xferedlen = o.xfer;
    if (o.status == TE_CHKCOND) {
        set_check_condition(dc, o.key, o.asc, o.ascq);
    } else if (o.status != TE_PASS) {
        copy_text(dc->dc_hdr.io_ertxt, o.text);
    }
    dc->dc_status = (vlk_u32)o.status;
    return o.status;
}

void SimDrives::note_answered_elsewhere(const disk_t *pd, const docdb_t *dc)
{
    ScsiOutcome o;
    o.status = (int)dc->dc_status;
    o.xfer = dc->dc_xferedlen;
    if (o.status == TE_CHKCOND) {
        // Only the low four bits of sense byte 2 hold the sense key; bytes 12 and 13 carry ASC and
        // ASCQ, as in fixed-format sense data.
        o.key = dc->dc_sense[2] & 0x0F;
        o.asc = dc->dc_sense[12];
        o.ascq = dc->dc_sense[13];
    }
    try {
        // A command to a WWN the description does not hold is not recorded.
        if (!sys_->description()->drive(pd->d_wwn))
            return;
        record_answered_command(files_, sys_->dir(), pd->d_wwn, dc->dc_hdr.io_node, dc->dc_cdb, dc->dc_buflen, o);
    } catch (const std::exception &) {
        // the trace is a record for the operator; the command's outcome stands without it
    }
}

}  // namespace vlk::sim
