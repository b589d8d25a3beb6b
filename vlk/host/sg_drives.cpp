// Drive commands over the SCSI generic driver: each drive's device opened once and checked, sense
// read as the kernel's error handler reads it.
#include <scsi/sg_lib.h>

#include <cerrno>
#include <cstring>

#include "../scsi_text.h"
#include "../sim/description.h"
#include "../sim/text_fields.h"
#include "host_pieces.h"
#include "sg_sense.h"
#include "vlk_sys.h"

namespace vlk::host {

using sim::copy_text;
using sim::wwn_text;

namespace {
// Used when a request gives 0 ms and for the identity INQUIRY in open_checked.
const int DEFAULT_TIMEOUT_SECONDS = 30;
// A unit attention (or a deferred error) is reported once per event and the command did not run:
// it is sent again, a few times, as the kernel's error handler does.
const int ATTENTION_RETRIES = 3;
// The raw SCSI status byte for CHECK CONDITION, compared in drive_command.
const int SCSI_STATUS_CHECK_CONDITION = 0x02;
// Host bytes (DID_*) of the Linux SCSI midlayer that mean the device is gone or unreachable.
const int DID_NO_CONNECT = 0x01;
// DID_TIME_OUT is not among the host bytes went_away checks: failure_of reports it as a timeout,
// not as a lost path.
const int DID_TIME_OUT = 0x03;
const int DID_BAD_TARGET = 0x04;
const uint8_t INQUIRY = 0x12;
const uint8_t INQUIRY_EVPD = 0x01;
const uint8_t VPD_DEVICE_IDENTIFICATION = 0x83;
// Allocation length of the identity INQUIRY, split into the CDB's two big-endian length bytes:
// 1024 gives 0x04 and 0x00.
const uint16_t VPD_PAGE_SIZE = 1024;

// Errors that mean the device node is gone rather than that a command failed. Callers map them to
// TE_NOPATH.
bool device_gone(int err) { return err == ENODEV || err == ENXIO || err == ENOENT; }

// The answer says the device this file was opened on is no longer there.
bool went_away(const SgAnswer &a)
{
    // Either the OS reports the device missing, or the adapter says the target cannot be reached.
    return (a.result == SgResult::OsError && device_gone(a.os_err)) ||
           (a.result == SgResult::Transport && (a.host == DID_NO_CONNECT || a.host == DID_BAD_TARGET));
}

int timeout_seconds(vlk_u32 msec)
{
    // Milliseconds round up to whole seconds: 1 gives 1, 1000 gives 1, 1001 gives 2, and 0 means
    // the 30-second default.
    return msec == 0 ? DEFAULT_TIMEOUT_SECONDS : (int)((msec + 999) / 1000);
}

SgAnswer run_command(const SgDevice &dev, const uint8_t *cdb, int cdb_len, DataDirection dir, uint8_t *data,
                     uint32_t len, int timeout)
{
    // A command is sent at most ATTENTION_RETRIES + 1 = 4 times. Only a CHECK CONDITION whose
    // sense reads as Retry is sent again, and the fourth answer is returned as it stands, even if
    // it is another unit attention.
    for (int retries = 0;; retries++) {
        SgAnswer a = dev.run(cdb, cdb_len, dir, data, len, timeout);
        if (a.result != SgResult::CheckCondition || retries == ATTENTION_RETRIES ||
            check_verdict(a.sense, a.sense_len) != CheckVerdict::Retry)
            return a;
    }
}

// The status and text of an answer that is neither GOOD nor CHECK CONDITION.
status_t failure_of(const SgDevice &dev, const SgAnswer &a, std::string *text)
{
    // Every text but a plain SCSI status is prefixed with the devnode. That one already starts
    // with "SCSI status".
    const std::string &devnode = dev.devnode();
    switch (a.result) {
    case SgResult::Status:
        *text = a.text;
        return TE_FAIL;
    case SgResult::Transport:
        *text = devnode + ": " + a.text;
        // An adapter timeout is checked before went_away, so it is reported as TE_TIMEOUT and
        // never as a lost path.
        if (a.host == DID_TIME_OUT)
            return TE_TIMEOUT;
        return went_away(a) ? TE_NOPATH : TE_FAIL;
    case SgResult::Timeout:
        *text = devnode + ": command timed out";
        return TE_TIMEOUT;
    case SgResult::Unsupported:
        *text = devnode + ": " + a.text;
        return TE_FAIL;
    case SgResult::OsError:
    default:
        *text = devnode + ": " + strerror(a.os_err);
        // ENODEV, ENXIO or ENOENT give TE_NOPATH, so callers can tell a drive that left from one
        // that failed.
        return went_away(a) ? TE_NOPATH : TE_FAIL;
    }
}

// A WWN of 0 means the identification page named none.
std::string drive_name(uint64_t wwn) { return wwn ? "drive " + wwn_text(wwn) : "a drive that names no WWN"; }
}  // namespace

// Opens the drive's devnode and reads its device identification page, so a device file that now
// belongs to another drive is caught before any command goes to it. On a mismatch the devnode is
// recorded in opened_ with a null device and the WWN that did answer, and TE_NOPATH is returned
// with *device untouched. Only on TE_PASS does *device hold the new device.
status_t SgDrives::open_checked(const LocalDrive &drive, std::shared_ptr<SgDevice> *device, std::string *why)
{
    std::string wwn = wwn_text(drive.wwn);
    int err = 0;
    std::unique_ptr<SgDevice> dev = SgDevice::open(drive.devnode, &err);
    if (!dev) {
        *why = "cannot open drive " + wwn + " " + drive.devnode + ": " + strerror(err);
        return device_gone(err) ? TE_NOPATH : TE_FAIL;
    }
    // Zeroed so that bytes the drive did not send read as zero when the page is parsed.
    uint8_t page[VPD_PAGE_SIZE] = {0};
    const uint8_t cdb[6] = {INQUIRY, INQUIRY_EVPD, VPD_DEVICE_IDENTIFICATION, VPD_PAGE_SIZE >> 8, VPD_PAGE_SIZE & 0xFF,
                            0};
    SgAnswer a = run_command(*dev, cdb, sizeof(cdb), DataDirection::In, page, sizeof(page), DEFAULT_TIMEOUT_SECONDS);
    // The verdict matters only for a CHECK CONDITION. Every other answer gets Failed, which is not
    // read for a GOOD answer.
    CheckVerdict verdict = a.result == SgResult::CheckCondition ? check_verdict(a.sense, a.sense_len)
                                                                 : CheckVerdict::Failed;
    bool good = a.result == SgResult::Good;
    if (a.result != SgResult::CheckCondition && !good)
        return failure_of(*dev, a, why);  // the device itself did not answer
    // A recovered-error CHECK CONDITION still carries the page and goes on to the parse like GOOD.
    // Any other check fails the open, with its sense decoded when sense_codes can read it.
    if (!good && verdict != CheckVerdict::Recovered) {
        SenseCodes c;
        *why = drive.devnode + ": the identity of drive " + wwn + " cannot be read: Check Condition";
        if (sense_codes(a.sense, a.sense_len, &c))
            *why += " " + sense_text(c);
        return TE_FAIL;
    }
    // A 1024-byte request with residual 900 leaves 124 bytes to parse. With no residual the whole
    // zeroed buffer is parsed.
    uint32_t got = transferred_length(good, verdict, sizeof(page), a.residual);
    // The drive must list its own WWN among the page's logical-unit NAA designators. Otherwise
    // another drive sits at this devnode.
    if (!vpd83_names(page, got, drive.wwn)) {
        uint64_t answered = wwn_from_vpd83(page, got);
        std::lock_guard<std::mutex> g(m_);
        // The null-device record makes device_for refuse this drive at this place without
        // reopening it, until drop_moved or a change of place removes the record.
        opened_[drive.wwn] = Opened{drive, nullptr, answered};
        vlk_print_no_evt("vlk: drive %s is no longer at %s: %s answers there; nothing is sent to it\n", wwn.c_str(),
                         drive.devnode.c_str(), drive_name(answered).c_str());
        *why = "drive " + wwn + " is no longer at " + drive.devnode + " (" + drive_name(answered) + " answers there)";
        return TE_NOPATH;
    }
    *device = std::move(dev);
    return TE_PASS;
}

// Called with m_ held. It does nothing while discovery's generation is unchanged. After a change
// it drops each entry, mismatch records included, whose recorded place discovery no longer
// confirms, so a moved drive is opened and checked again.
void SgDrives::drop_moved()
{
    uint64_t generation = drives_->generation();
    if (generation == generation_seen_)
        return;
    for (auto it = opened_.begin(); it != opened_.end();)
        it = drives_->still_at(it->second.where) ? std::next(it) : opened_.erase(it);
    generation_seen_ = generation;
}

status_t SgDrives::device_for(const LocalDrive &drive, std::shared_ptr<SgDevice> *device, std::string *why)
{
    {
        std::lock_guard<std::mutex> g(m_);
        drop_moved();
        auto it = opened_.find(drive.wwn);
        // An entry counts only if it was recorded for the place the drive is at now. A stale entry
        // is erased below and the drive is reopened.
        if (it != opened_.end() && same_place(it->second.where, drive)) {
            // A null device is the mismatch open_checked recorded, so the device is not touched
            // again.
            if (!it->second.device) {
                *why = "drive " + wwn_text(drive.wwn) + " is no longer at " + drive.devnode + " (" +
                       drive_name(it->second.answered_by) + " answers there)";
                return TE_NOPATH;
            }
            *device = it->second.device;
            return TE_PASS;
        }
        if (it != opened_.end())
            opened_.erase(it);
    }
    // The open and the INQUIRY run outside the lock, so commands to other drives are not held
    // behind them.
    status_t st = open_checked(drive, device, why);
    // Covers both a devnode that could not be opened because it is gone and one where another
    // drive answered.
    if (st == TE_NOPATH && !*device) {
        // Whatever is at that number now, discovery tells where the drive went, if anywhere.
        drives_->refresh();
        return st;
    }
    if (st != TE_PASS)
        return st;
    std::lock_guard<std::mutex> g(m_);
    // Another thread may have opened it meanwhile: one device per drive.
    auto [it, added] = opened_.emplace(drive.wwn, Opened{drive, *device, 0});
    // If another thread stored a live device for the same place, that one is used and this
    // thread's new device is released when *device is overwritten. Otherwise this thread's device
    // replaces the entry, including a mismatch record.
    if (!added && it->second.device && same_place(it->second.where, drive))
        *device = it->second.device;
    else if (!added)
        it->second = Opened{drive, *device, 0};
    return TE_PASS;
}

// The cached device is dropped only if it is still the one the failing command used, so a device
// another thread reopened meanwhile is kept. Discovery is refreshed either way, outside the lock.
void SgDrives::forget(uint64_t wwn, const SgDevice *device)
{
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = opened_.find(wwn);
        if (it != opened_.end() && it->second.device.get() == device)
            opened_.erase(it);
    }
    drives_->refresh();
}

// Runs one caller's CDB against the drive named by pd and fills dc with the moved length, sense,
// status and error text. The outputs are cleared first, so no return path leaves stale values.
// finish sets the text and the status together.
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
    // The stated request length must be exactly the header plus the data buffer that follows it.
    if (dc->dc_hdr.io_cmd != SCCMD_DOCDB || dc->dc_hdr.io_len != sizeof(docdb_t) + dc->dc_buflen)
        return finish(TE_INVAL, "malformed drive command request");
    // The CDB length comes from the operation code in byte 0, as libsgutils2 knows it, and must
    // fit in dc_cdb.
    int cdb_len = sg_get_command_size(dc->dc_cdb[0]);
    if (cdb_len <= 0 || cdb_len > (int)sizeof(dc->dc_cdb))
        return finish(TE_INVAL, "no CDB length known for operation code " + std::to_string(dc->dc_cdb[0]));
    std::string wwn = wwn_text(pd->d_wwn);
    // Only requests addressed to this node are served.
    if (dc->dc_hdr.io_node != node_)
        return finish(TE_NOPATH, "node " + std::to_string(dc->dc_hdr.io_node) + " has no path to drive " + wwn);
    std::optional<LocalDrive> drive = drives_->find(pd->d_wwn);
    if (!drive)
        return finish(TE_NOPATH, "drive " + wwn + " is not seen on this node");
    std::shared_ptr<SgDevice> dev;
    std::string why;
    status_t opened = device_for(*drive, &dev, &why);
    if (opened != TE_PASS)
        return finish(opened, why);

    DataDirection dir = DataDirection::None;
    // An empty buffer, or a buffer type other than in or out, sends the command with no data phase
    // and length 0.
    if (dc->dc_buflen > 0 && dc->dc_buftype == DC_BUF_IN)
        dir = DataDirection::In;
    else if (dc->dc_buflen > 0 && dc->dc_buftype == DC_BUF_OUT)
        dir = DataDirection::Out;
    SgAnswer a = run_command(*dev, dc->dc_cdb, cdb_len, dir, dc->dc_buffer, dir == DataDirection::None ? 0 : dc->dc_buflen,
                             timeout_seconds(dc->dc_msec));
    // A gone device is forgotten before the answer is sorted, so the next command reopens and
    // rechecks the drive.
    if (went_away(a))
        forget(pd->d_wwn, dev.get());

    bool good = a.result == SgResult::Good;
    bool check = a.result == SgResult::CheckCondition;
    CheckVerdict verdict = check ? check_verdict(a.sense, a.sense_len) : CheckVerdict::Failed;
    // Only an answer of the drive tells what moved; the driver's residual after a failure of the
    // path says nothing.
    if (dir != DataDirection::None && (good || check))
        dc->dc_xferedlen = transferred_length(good, verdict, dc->dc_buflen, a.residual);
    if (good) {
        dc->dc_status = TE_PASS;
        return TE_PASS;
    }
    if (check) {
        // Sense is copied into dc for every CHECK CONDITION, before the verdict decides the
        // status.
        bool valid = store_sense(dc, a.sense, a.sense_len);
        if (verdict == CheckVerdict::Recovered) {
            dc->dc_status = TE_PASS;  // the sense stays on the request for whoever wants it
            return TE_PASS;
        }
        // It is a check condition when the status byte says so or store_sense accepted the sense.
        // Otherwise the answer's sense is unusable and the command is a plain failure.
        if (a.scsi_status == SCSI_STATUS_CHECK_CONDITION || valid)
            return finish(TE_CHKCOND, "Check Condition");
        return finish(TE_FAIL, drive->devnode + ": sense data that is not valid");
    }
    std::string text;
    // Status, transport, timeout, unsupported and OS errors all take their status and text from
    // failure_of.
    status_t st = failure_of(*dev, a, &text);
    return finish(st, text);
}

}  // namespace vlk::host
