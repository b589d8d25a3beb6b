// Faults on drive commands. The wrapper answers a failing fault itself: CHECK CONDITION with the
// fault's sense data, or a transport failure with its code and text. The drive never sees such a
// command, except a data read whose fault reports bytes transferred: that read is run so the bytes
// are the drive's own, and the failure is reported after it. A fault's delay holds the answer back
// after the drive (if it sees the command) has run it: a slow drive, not a slow path to it.
#include <chrono>
#include <cstring>
#include <thread>

#include "../scsi_text.h"
#include "faulty_pieces.h"

namespace vlk {

namespace {
const vlk_u8 OP_READ_BUFFER = 0x3C;
const vlk_u8 OP_LOG_SELECT = 0x4C;
const vlk_u8 LAST_DIRECTORY_BUFFER_ID = 0x03;
const vlk_u8 CLEAR_NEXUS_BUFFER_ID = 0xFE;
const vlk_u8 RELEASE_SNAPSHOT_BUFFER_ID = 0xFF;

const char *fault_op(const vlk_u8 *cdb)
{
    if (cdb[0] == OP_READ_BUFFER) {
        vlk_u8 id = cdb[2];
        if (id <= LAST_DIRECTORY_BUFFER_ID)
            return "docdb:snapshot";
        if (id == CLEAR_NEXUS_BUFFER_ID || id == RELEASE_SNAPSHOT_BUFFER_ID)
            return "docdb:clear";
        return "docdb:read";
    }
    if (cdb[0] == OP_LOG_SELECT)
        return "docdb:logselect";
    return "docdb:other";
}

// Buffer ids 01h and 03h take a new snapshot; FFh releases it.
bool restarts_history(const vlk_u8 *cdb)
{
    return cdb[0] == OP_READ_BUFFER && (cdb[2] == 0x01 || cdb[2] == 0x03 || cdb[2] == RELEASE_SNAPSHOT_BUFFER_ID);
}
}  // namespace

status_t FaultyDrives::drive_command(const disk_t *pd, docdb_t *dc)
{
    const char *op = fault_op(dc->dc_cdb);
    bool data_read = strcmp(op, "docdb:read") == 0;
    std::optional<uint32_t> nth;
    if (data_read) {
        std::lock_guard<std::mutex> g(m_);
        nth = ++reads_[pd->d_wwn];
    }
    std::optional<Fault> f = faults_->take(op, pd->d_wwn, nth);
    if (!f)
        f = faults_->take("docdb:any", pd->d_wwn);
    status_t st = answer(pd, dc, f, data_read);
    if (f && f->delay_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(f->delay_ms));
    return st;
}

status_t FaultyDrives::answer(const disk_t *pd, docdb_t *dc, const std::optional<Fault> &f, bool data_read)
{
    bool failing = f && (f->sense_key || f->code > 0);
    if (!failing) {
        status_t st = inner_->drive_command(pd, dc);
        if (st == TE_PASS && restarts_history(dc->dc_cdb)) {
            std::lock_guard<std::mutex> g(m_);
            reads_[pd->d_wwn] = 0;
        }
        if (f && f->xfer)
            dc->dc_xferedlen = *f->xfer;  // a short (or over-long) transfer as the transport reports it
        return st;
    }

    bool drive_sees_it = data_read && f->xfer && *f->xfer > 0;
    if (drive_sees_it) {
        inner_->drive_command(pd, dc);
    } else {
        memset(dc->dc_sense, 0, sizeof(dc->dc_sense));
    }
    status_t st;
    if (f->sense_key) {
        st = TE_CHKCOND;
        set_check_condition(dc, *f->sense_key, *f->asc, *f->ascq);
    } else {
        st = f->code;
        snprintf(dc->dc_hdr.io_ertxt, sizeof(dc->dc_hdr.io_ertxt), "%s",
                 f->text.empty() ? "simulated transport failure" : f->text.c_str());
    }
    dc->dc_xferedlen = f->xfer.value_or(0);
    dc->dc_status = (vlk_u32)st;
    if (!drive_sees_it)
        inner_->note_answered_elsewhere(pd, dc);
    return st;
}

}  // namespace vlk
