// The SG_IO answers of a faked drive: the simulated drive model runs each command; the drive's
// quirks bend the answer (sense format, claimed sense length, short transfers, host status, unit
// attentions, recovered errors, a device that went away). The residual is the kernel's: what was
// not transferred of a GOOD command, 0 on CHECK CONDITION (and stale bytes in the buffer), as
// both scsi_debug and the target core's loopback give it.
#include <scsi/sg.h>

#include <cerrno>
#include <cstring>

#include "fake_device.h"
#include "sim/drive.h"
#include "vlk_types.h"

namespace wuxo_sg {

namespace {
const uint8_t OP_READ_BUFFER = 0x3C;
const uint8_t HISTORY_DATA_BUFFER = 0x80;
const uint8_t SNAPSHOT_BUFFER = 0x03;
const uint8_t STATUS_CHECK_CONDITION = 0x02;
const uint16_t DRIVER_SENSE = 0x08;
const size_t CDB_SIZE = 16;

using wuxo_test::sense_bytes;

// Holds one reference from `resolve` and drops it at scope exit, so each early return below
// releases the client buffers it resolved.
struct DataRef {
    UMockdevIoctlData *d = nullptr;
    ~DataRef()
    {
        if (d)
            g_object_unref(d);
    }
};

// The client's buffer behind the pointer at `offset` of `parent`, or null (with the error dropped).
UMockdevIoctlData *resolve(UMockdevIoctlData *parent, size_t offset, size_t len)
{
    GError *err = nullptr;
    // A failed resolve gives null; callers answer that with EFAULT.
    UMockdevIoctlData *d = umockdev_ioctl_data_resolve(parent, offset, len, &err);
    if (err)
        g_error_free(err);
    return d;
}
}  // namespace

void sg_opened(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer sg_node)
{
    static_cast<FakeNode::SgNode *>(sg_node)->on_open(client);
}

gboolean handle_sg_io(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer sg_node)
{
    return static_cast<FakeNode::SgNode *>(sg_node)->on_ioctl(client);
}

void FakeNode::SgNode::on_open(UMockdevIoctlClient *client)
{
    std::lock_guard<std::mutex> g(m);
    opens++;
    // Binds the client to whatever device was present when it opened, possibly null, so its later
    // commands reach that device even after `present` changes.
    opened_on[client] = present;
}

gboolean FakeNode::SgNode::on_ioctl(UMockdevIoctlClient *client)
{
    // Any request other than SG_IO is answered ENOTTY.
    if (umockdev_ioctl_client_get_request(client) != SG_IO) {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    DataRef hdr_ref;
    UMockdevIoctlData *hdr_data = arg;
    // An argument shorter than the header carries only a pointer, so the header is resolved behind
    // it; otherwise the argument is the header itself.
    if (arg->data_len < (gint)sizeof(sg_io_hdr_t))
        hdr_data = hdr_ref.d = resolve(arg, 0, sizeof(sg_io_hdr_t));
    if (!hdr_data) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
    }
    sg_io_hdr_t hdr;
    memcpy(&hdr, hdr_data->data, sizeof(hdr));
    uint8_t cdb[CDB_SIZE] = {0};
    {
        DataRef c{resolve(hdr_data, offsetof(sg_io_hdr_t, cmdp), hdr.cmd_len)};
        // The CDB is zero-padded to 16 bytes, so bytes 2 to 5 read as zero for shorter commands.
        if (!c.d || hdr.cmd_len > CDB_SIZE) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        memcpy(cdb, c.d->data, hdr.cmd_len);
    }
    DataRef xfer;
    std::vector<uint8_t> none;
    uint8_t *buf = nullptr;
    uint32_t buflen = 0;
    if (hdr.dxfer_len > 0 && hdr.dxfer_direction != SG_DXFER_NONE) {
        xfer.d = resolve(hdr_data, offsetof(sg_io_hdr_t, dxferp), hdr.dxfer_len);
        if (!xfer.d) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        buf = xfer.d->data;
        buflen = hdr.dxfer_len;
    } else {
        // With no data phase a one-byte scratch keeps `buf` non-null for the simulator while
        // `buflen` stays 0.
        none.resize(1);
        buf = none.data();
    }

    // Held to the end of the call; the hold below releases it only while waiting.
    std::unique_lock<std::mutex> g(m);
    auto bound = opened_on.find(client);
    Device *dev = bound != opened_on.end() ? bound->second : present;
    if (!dev || dev->gone) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    Quirks &quirks = dev->quirks;
    if (hdr.dxfer_direction == SG_DXFER_TO_DEV && buflen > 0)
        dev->last_data_out.assign(reinterpret_cast<const char *>(buf), buflen);
    bool data_read = cdb[0] == OP_READ_BUFFER && cdb[2] == HISTORY_DATA_BUFFER;
    bool snapshot = cdb[0] == OP_READ_BUFFER && cdb[2] == SNAPSHOT_BUFFER;
    // Once the count is reached every later command fails, not just reads: with a limit of 2,
    // anything after the second history read gets ENODEV.
    if (quirks.vanish_after_reads && dev->data_reads >= *quirks.vanish_after_reads) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    // 24-bit big-endian offset from CDB bytes 3 to 5: 00 01 00 gives 256.
    uint32_t offset = ((uint32_t)cdb[3] << 16) | ((uint32_t)cdb[4] << 8) | cdb[5];
    // True only for a history-data read at exactly the configured offset.
    auto at_read = [&](const std::optional<uint32_t> &at) { return data_read && at && *at == offset; };
    vlk::sim::ScsiOutcome o;
    auto check = [&o](uint8_t key, uint8_t asc, uint8_t ascq) {
        o.status = TE_CHKCOND;
        o.key = key;
        o.asc = asc;
        o.ascq = ascq;
    };
    // Injected conditions are tried in this order and each one skips the simulator; the two
    // counters limit how many commands get one.
    if (snapshot && dev->snapshot_attentions > 0) {
        dev->snapshot_attentions--;
        check(0x06, 0x29, 0x00);
    } else if (at_read(quirks.attention_on_read_at) && dev->read_attentions > 0) {
        dev->read_attentions--;
        check(0x06, 0x29, 0x00);
    } else if (data_read && quirks.check_on_read) {
        check((*quirks.check_on_read)[0], (*quirks.check_on_read)[1], (*quirks.check_on_read)[2]);
    } else {
        o = vlk::sim::run_drive_command(node->files_, node->dir, dev->drive.desc, 0, cdb, buf, buflen);
        // Only a passing command is turned into this check condition.
        if (o.status == TE_PASS && at_read(quirks.recovered_on_read_at))
            check(0x01, 0x17, 0x01);
    }
    if (data_read) {
        // Counts every history read, including those answered with an injected condition.
        dev->data_reads++;
        // Trims the transfer only when the simulator moved more than `short_len`.
        if (quirks.short_read_at && *quirks.short_read_at == offset && o.xfer > quirks.short_len)
            o.xfer = quirks.short_len;
    }
    if (at_read(quirks.hold_after_read_at)) {
        // Reset first, so the hold happens once; the thread then waits for `let_go` with the mutex
        // released and clears both flags for the next hold.
        quirks.hold_after_read_at.reset();
        holding = true;
        changed.notify_all();
        changed.wait(g, [this] { return let_go; });
        holding = false;
        let_go = false;
    }
    hdr.status = 0;
    hdr.masked_status = 0;
    hdr.host_status = 0;
    hdr.driver_status = 0;
    hdr.sb_len_wr = 0;
    hdr.info = 0;
    hdr.duration = 1;
    // Resid counts only inbound bytes not moved: 512 asked, 200 moved gives 312.
    hdr.resid = hdr.dxfer_direction == SG_DXFER_FROM_DEV ? (int)(hdr.dxfer_len - o.xfer) : 0;
    if (o.status == TE_CHKCOND) {
        std::vector<uint8_t> s = sense_bytes(quirks.sense, o.key, o.asc, o.ascq);
        // Sense is cut to the client's buffer size; a configured claimed length can then report
        // more or fewer bytes than were written.
        size_t n = std::min<size_t>(s.size(), hdr.mx_sb_len);
        DataRef sb{resolve(hdr_data, offsetof(sg_io_hdr_t, sbp), hdr.mx_sb_len)};
        if (sb.d && n > 0)
            memcpy(sb.d->data, s.data(), n);
        hdr.status = STATUS_CHECK_CONDITION;
        // 0x02 shifted right by one gives masked status 0x01.
        hdr.masked_status = STATUS_CHECK_CONDITION >> 1;
        hdr.driver_status = DRIVER_SENSE;
        hdr.sb_len_wr = quirks.claimed_sense_len ? quirks.claimed_sense_len : (uint8_t)n;
        hdr.info = SG_INFO_CHECK;
        hdr.resid = 0;
    } else if (o.status != TE_PASS) {
        umockdev_ioctl_client_complete(client, -1, EIO);
        return TRUE;
    }
    // Applied last, so it overrides resid to the full length even on a good read.
    if (data_read && quirks.host_status_on_read) {
        hdr.host_status = *quirks.host_status_on_read;
        hdr.resid = (int)hdr.dxfer_len;
        hdr.info = SG_INFO_CHECK;
    }
    // The updated header is copied into client memory before completion.
    memcpy(hdr_data->data, &hdr, sizeof(hdr));
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
}


}  // namespace wuxo_sg
