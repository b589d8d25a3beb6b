// Drive commands over the SCSI generic driver through libsgutils2's pass-through objects.
#include <fcntl.h>
#include <scsi/sg_lib.h>
#include <scsi/sg_pt.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "../scsi_text.h"
#include "../sim/description.h"
#include "../sim/text_fields.h"
#include "host_pieces.h"

namespace vlk::host {

using sim::copy_text;

namespace {
const int DEFAULT_TIMEOUT_SECONDS = 30;
const size_t SENSE_BUFFER_SIZE = 64;  // room for descriptor-format sense with several descriptors
const size_t STATUS_TEXT_SIZE = 256;  // libsgutils2 status and transport texts
const int SCSI_STATUS_CHECK_CONDITION = 0x02;
// Host bytes (DID_*) of the Linux SCSI midlayer that mean the device is gone or unreachable.
const int DID_NO_CONNECT = 0x01;
const int DID_TIME_OUT = 0x03;
const int DID_BAD_TARGET = 0x04;

bool device_gone(int err) { return err == ENODEV || err == ENXIO || err == ENOENT; }

struct PtObject {
    sg_pt_base *p = construct_scsi_pt_obj();
    ~PtObject()
    {
        if (p)
            destruct_scsi_pt_obj(p);
    }
};

struct DeviceFd {
    int fd;
    ~DeviceFd()
    {
        if (fd >= 0)
            scsi_pt_close_device(fd);
    }
};

// libsgutils2's texts run over several lines: one line, its lines joined by ", ".
std::string one_line(const char *text)
{
    std::string s(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    for (size_t pos; (pos = s.find('\n')) != std::string::npos;)
        s.replace(pos, 1, ", ");
    return s;
}

int timeout_seconds(vlk_u32 msec)
{
    return msec == 0 ? DEFAULT_TIMEOUT_SECONDS : (int)((msec + 999) / 1000);
}
}  // namespace

status_t SgDrives::drive_command(const disk_t *pd, docdb_t *dc)
{
    dc->dc_xferedlen = 0;
    memset(dc->dc_sense, 0, sizeof(dc->dc_sense));
    dc->dc_hdr.io_ertxt[0] = '\0';
    auto finish = [dc](status_t st, const std::string &text) {
        copy_text(dc->dc_hdr.io_ertxt, text);
        dc->dc_status = (vlk_u32)st;
        return st;
    };
    if (dc->dc_hdr.io_cmd != SCCMD_DOCDB || dc->dc_hdr.io_len != sizeof(docdb_t) + dc->dc_buflen)
        return finish(TE_INVAL, "malformed drive command request");
    int cdb_len = sg_get_command_size(dc->dc_cdb[0]);
    if (cdb_len <= 0 || cdb_len > (int)sizeof(dc->dc_cdb))
        return finish(TE_INVAL, "no CDB length known for operation code " + std::to_string(dc->dc_cdb[0]));
    std::string wwn = sim::wwn_text(pd->d_wwn);
    if (dc->dc_hdr.io_node != node_)
        return finish(TE_NOPATH, "node " + std::to_string(dc->dc_hdr.io_node) + " has no path to drive " + wwn);
    std::optional<LocalDrive> drive = drives_->find(pd->d_wwn);
    if (!drive)
        return finish(TE_NOPATH, "drive " + wwn + " is not seen on this node");

    DeviceFd dev{scsi_pt_open_device(drive->devnode.c_str(), false, 0)};
    if (dev.fd < 0) {
        int err = -dev.fd;
        std::string why = drive->devnode + ": " + strerror(err);
        return finish(device_gone(err) ? TE_NOPATH : TE_FAIL, "cannot open drive " + wwn + " " + why);
    }
    PtObject pt;
    if (!pt.p)
        return finish(TE_NOMEM, "no memory for a pass-through object");
    uint8_t sense[SENSE_BUFFER_SIZE] = {0};
    set_scsi_pt_cdb(pt.p, dc->dc_cdb, cdb_len);
    set_scsi_pt_sense(pt.p, sense, sizeof(sense));
    if (dc->dc_buflen > 0 && dc->dc_buftype == DC_BUF_IN)
        set_scsi_pt_data_in(pt.p, dc->dc_buffer, (int)dc->dc_buflen);
    else if (dc->dc_buflen > 0 && dc->dc_buftype == DC_BUF_OUT)
        set_scsi_pt_data_out(pt.p, dc->dc_buffer, (int)dc->dc_buflen);
    bool moves_data = dc->dc_buflen > 0 && (dc->dc_buftype == DC_BUF_IN || dc->dc_buftype == DC_BUF_OUT);

    int res = do_scsi_pt(pt.p, dev.fd, timeout_seconds(dc->dc_msec), 0);
    if (res < 0) {
        int err = -res;
        return finish(device_gone(err) ? TE_NOPATH : TE_FAIL, drive->devnode + ": " + strerror(err));
    }
    if (res == SCSI_PT_DO_TIMEOUT)
        return finish(TE_TIMEOUT, drive->devnode + ": command timed out");
    if (res != SCSI_PT_DO_START_OK)
        return finish(TE_FAIL, drive->devnode + ": pass-through failed (" + std::to_string(res) + ")");

    if (moves_data) {
        int resid = get_scsi_pt_resid(pt.p);
        if (resid < 0)
            resid = 0;
        dc->dc_xferedlen = (vlk_u32)resid >= dc->dc_buflen ? 0 : dc->dc_buflen - (vlk_u32)resid;
    }
    char text[STATUS_TEXT_SIZE];
    switch (get_scsi_pt_result_category(pt.p)) {
    case SCSI_PT_RESULT_GOOD:
        dc->dc_status = TE_PASS;
        return TE_PASS;
    case SCSI_PT_RESULT_SENSE: {
        // The sense length a device claims is bounded by the buffer it was given.
        int claimed = get_scsi_pt_sense_len(pt.p);
        size_t len = claimed < 0 ? 0 : std::min((size_t)claimed, sizeof(sense));
        bool valid = store_sense(dc, sense, len);
        if (get_scsi_pt_status_response(pt.p) == SCSI_STATUS_CHECK_CONDITION || valid)
            return finish(TE_CHKCOND, "Check Condition");
        return finish(TE_FAIL, drive->devnode + ": sense data that is not valid");
    }
    case SCSI_PT_RESULT_STATUS:
        sg_get_scsi_status_str(get_scsi_pt_status_response(pt.p), sizeof(text), text);
        return finish(TE_FAIL, std::string("SCSI status ") + one_line(text));
    case SCSI_PT_RESULT_TRANSPORT_ERR: {
        int host = get_scsi_pt_transport_err(pt.p);
        get_scsi_pt_transport_err_str(pt.p, sizeof(text), text);
        std::string why = drive->devnode + ": " + one_line(text);
        if (host == DID_TIME_OUT)
            return finish(TE_TIMEOUT, why);
        if (host == DID_NO_CONNECT || host == DID_BAD_TARGET)
            return finish(TE_NOPATH, why);
        return finish(TE_FAIL, why);
    }
    case SCSI_PT_RESULT_OS_ERR:
    default: {
        int err = get_scsi_pt_os_err(pt.p);
        return finish(device_gone(err) ? TE_NOPATH : TE_FAIL, drive->devnode + ": " + strerror(err));
    }
    }
}

}  // namespace vlk::host
