/*
 * Wraps one descriptor opened through libsgutils2's pass-through layer and sends single SCSI
 * commands through it. open() makes the device, or gives the open's errno. run() builds a new
 * pass-through object for each command and attaches the CDB, the answer's own sense buffer and at
 * most one data buffer. It then executes the command and sorts the library's result category into
 * an SgAnswer. Between commands the object keeps only the descriptor and its devnode.
 */
#include "sg_device.h"

#include <scsi/sg_lib.h>
#include <scsi/sg_pt.h>

#include <algorithm>
#include <cerrno>

namespace vlk::host {

namespace {
// Passed as the buffer length to sg_get_scsi_status_str and get_scsi_pt_transport_err_str, which
// write into a stack buffer of this size.
const size_t STATUS_TEXT_SIZE = 256;  // libsgutils2 status and transport texts

// Owns one pass-through object for a single run() call. p is null when construction fails, which
// run() checks first, and the destructor releases it on every return path.
struct PtObject {
    sg_pt_base *p = construct_scsi_pt_obj();
    ~PtObject()
    {
        if (p)
            destruct_scsi_pt_obj(p);
    }
};

// libsgutils2's texts run over several lines: one line, its lines joined by ", ".
std::string one_line(const char *text)
{
    std::string s(text);
    // Trailing newlines and spaces go before the join, so the last line leaves no dangling ", ":
    // "A\nB\n" becomes "A, B".
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    for (size_t pos; (pos = s.find('\n')) != std::string::npos;)
        s.replace(pos, 1, ", ");
    return s;
}
}  // namespace

std::unique_ptr<SgDevice> SgDevice::open(const std::string &devnode, int *err)
{
    // The false argument asks for a read-write open. A negative result is the negated errno, hence
    // the sign flip below.
    int fd = scsi_pt_open_device(devnode.c_str(), false, 0);
    if (fd < 0) {
        *err = -fd;
        return nullptr;
    }
    // new is used because the constructor is private, which std::make_unique cannot reach.
    return std::unique_ptr<SgDevice>(new SgDevice(devnode, fd));
}

SgDevice::~SgDevice() { scsi_pt_close_device(fd_); }

SgAnswer SgDevice::run(const uint8_t *cdb, int cdb_len, DataDirection dir, uint8_t *data, uint32_t len,
                       int timeout_seconds) const
{
    SgAnswer a;
    PtObject pt;
    // A failed construction is reported as an OsError with ENOMEM, so callers handle it like any
    // other OS failure.
    if (!pt.p) {
        a.result = SgResult::OsError;
        a.os_err = ENOMEM;
        return a;
    }
    set_scsi_pt_cdb(pt.p, cdb, cdb_len);
    // The sense lands directly in a.sense, with at most SENSE_SIZE (64) bytes offered to the
    // device.
    set_scsi_pt_sense(pt.p, a.sense, sizeof(a.sense));
    // With len 0 or direction None no data buffer is attached, so the command has no data phase
    // whatever data points to.
    if (len > 0 && dir == DataDirection::In)
        set_scsi_pt_data_in(pt.p, data, (int)len);
    else if (len > 0 && dir == DataDirection::Out)
        set_scsi_pt_data_out(pt.p, data, (int)len);

    // A negative result is a negated errno. Only SCSI_PT_DO_START_OK means the command reached the
    // device and its result category can be read.
    int res = do_scsi_pt(pt.p, fd_, timeout_seconds, 0);
    if (res < 0) {
        a.result = SgResult::OsError;
        a.os_err = -res;
        return a;
    }
    if (res == SCSI_PT_DO_TIMEOUT) {
        a.result = SgResult::Timeout;
        return a;
    }
    if (res != SCSI_PT_DO_START_OK) {
        a.result = SgResult::Unsupported;
        a.text = "pass-through failed (" + std::to_string(res) + ")";
        return a;
    }
    // Residual and status are recorded before the switch, so every category below carries them.
    a.residual = get_scsi_pt_resid(pt.p);
    a.scsi_status = get_scsi_pt_status_response(pt.p);
    char text[STATUS_TEXT_SIZE];
    switch (get_scsi_pt_result_category(pt.p)) {
    case SCSI_PT_RESULT_GOOD:
        a.result = SgResult::Good;
        break;
    case SCSI_PT_RESULT_SENSE: {
        // The sense length a device claims is bounded by the buffer it was given.
        int claimed = get_scsi_pt_sense_len(pt.p);
        // A claim of 96 bytes is clamped to 64, and a negative claim becomes 0.
        a.sense_len = claimed < 0 ? 0 : std::min((size_t)claimed, sizeof(a.sense));
        a.result = SgResult::CheckCondition;
        break;
    }
    // Any status other than GOOD or CHECK CONDITION, such as BUSY, comes here. Its library text is
    // joined into one line.
    case SCSI_PT_RESULT_STATUS:
        sg_get_scsi_status_str(a.scsi_status, sizeof(text), text);
        a.result = SgResult::Status;
        a.text = "SCSI status " + one_line(text);
        break;
    case SCSI_PT_RESULT_TRANSPORT_ERR:
        a.result = SgResult::Transport;
        a.host = get_scsi_pt_transport_err(pt.p);
        get_scsi_pt_transport_err_str(pt.p, sizeof(text), text);
        a.text = one_line(text);
        break;
    // The OS-error category and any category not listed above both become OsError with the
    // library's OS error number.
    case SCSI_PT_RESULT_OS_ERR:
    default:
        a.result = SgResult::OsError;
        a.os_err = get_scsi_pt_os_err(pt.p);
        break;
    }
    return a;
}

}  // namespace vlk::host
