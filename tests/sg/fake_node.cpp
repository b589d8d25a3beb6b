#include "fake_node.h"

#include <fcntl.h>
#include <link.h>
#include <scsi/sg.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "sim/drive.h"
#include "sim/file_util.h"
#include "sim_fixture.h"

namespace wuxo_sg {

namespace {
const uint8_t OP_READ_BUFFER = 0x3C;
const uint8_t HISTORY_DATA_BUFFER = 0x80;
const uint8_t STATUS_CHECK_CONDITION = 0x02;
const uint16_t DRIVER_SENSE = 0x08;
const size_t CDB_SIZE = 16;

std::string hex_bytes(uint64_t v)
{
    char buf[20];
    snprintf(buf, sizeof(buf), "%016llx", (unsigned long long)v);
    return buf;
}

// Sense data of a CHECK CONDITION in the format a drive chooses.
std::vector<uint8_t> sense_bytes(SenseFormat f, uint8_t key, uint8_t asc, uint8_t ascq)
{
    if (f == SenseFormat::Descriptor) {
        // Header only (72h): key, ASC, ASCQ, then an information descriptor the reader must step over.
        std::vector<uint8_t> s = {0x72, key, asc, ascq, 0, 0, 0, 12, 0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
        return s;
    }
    std::vector<uint8_t> s(18, 0);
    s[0] = 0x70;
    s[2] = key;
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
    return s;
}

int find_asan(struct dl_phdr_info *info, size_t, void *data)
{
    if (info->dlpi_name && strstr(info->dlpi_name, "libasan.so")) {
        *static_cast<std::string *>(data) = info->dlpi_name;
        return 1;
    }
    return 0;
}
}  // namespace

std::string umockdev_preload()
{
    return access(UMOCKDEV_PRELOAD, R_OK) == 0 ? UMOCKDEV_PRELOAD : "";
}

std::string preload_for(bool sanitized_child)
{
    std::string asan;
    if (sanitized_child)
        dl_iterate_phdr(find_asan, &asan);
    // The sanitizer's runtime must be the first object loaded.
    return asan.empty() ? UMOCKDEV_PRELOAD : asan + ":" + UMOCKDEV_PRELOAD;
}

struct FakeNode::Device {
    FakeNode *node = nullptr;
    int n = 0;
    FakeDrive drive;
    std::string scsi_path;  // the SCSI device's sysfs path
    std::string sg_path;    // the SCSI generic device's
    UMockdevIoctlBase *handler = nullptr;
    std::mutex m;           // the handler runs on umockdev's thread
    Quirks quirks;
    uint32_t data_reads = 0;
    std::string last_data_out;  // the parameter list of the last command that sent data

    gboolean on_ioctl(UMockdevIoctlClient *client);
};

namespace {
gboolean handle_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data)
{
    return static_cast<FakeNode::Device *>(data)->on_ioctl(client);
}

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
    UMockdevIoctlData *d = umockdev_ioctl_data_resolve(parent, offset, len, &err);
    if (err)
        g_error_free(err);
    return d;
}
}  // namespace

gboolean FakeNode::Device::on_ioctl(UMockdevIoctlClient *client)
{
    if (umockdev_ioctl_client_get_request(client) != SG_IO) {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    DataRef hdr_ref;
    UMockdevIoctlData *hdr_data = arg;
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
        none.resize(1);
        buf = none.data();
    }

    std::lock_guard<std::mutex> g(m);
    if (hdr.dxfer_direction == SG_DXFER_TO_DEV && buflen > 0)
        last_data_out.assign(reinterpret_cast<const char *>(buf), buflen);
    bool data_read = cdb[0] == OP_READ_BUFFER && cdb[2] == HISTORY_DATA_BUFFER;
    if (quirks.vanish_after_reads && data_reads >= *quirks.vanish_after_reads) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    uint32_t offset = ((uint32_t)cdb[3] << 16) | ((uint32_t)cdb[4] << 8) | cdb[5];
    vlk::sim::ScsiOutcome o;
    if (data_read && quirks.check_on_read) {
        o.status = TE_CHKCOND;
        o.key = (*quirks.check_on_read)[0];
        o.asc = (*quirks.check_on_read)[1];
        o.ascq = (*quirks.check_on_read)[2];
    } else {
        o = vlk::sim::run_drive_command(node->files_, node->dir, drive.desc, 0, cdb, buf, buflen);
    }
    if (data_read) {
        data_reads++;
        if (quirks.short_read_at && *quirks.short_read_at == offset && o.xfer > quirks.short_len)
            o.xfer = quirks.short_len;
    }
    hdr.status = 0;
    hdr.masked_status = 0;
    hdr.host_status = 0;
    hdr.driver_status = 0;
    hdr.sb_len_wr = 0;
    hdr.info = 0;
    hdr.duration = 1;
    hdr.resid = hdr.dxfer_direction == SG_DXFER_FROM_DEV ? (int)(hdr.dxfer_len - o.xfer) : 0;
    if (o.status == TE_CHKCOND) {
        std::vector<uint8_t> s = sense_bytes(quirks.sense, o.key, o.asc, o.ascq);
        size_t n = std::min<size_t>(s.size(), hdr.mx_sb_len);
        DataRef sb{resolve(hdr_data, offsetof(sg_io_hdr_t, sbp), hdr.mx_sb_len)};
        if (sb.d && n > 0)
            memcpy(sb.d->data, s.data(), n);
        hdr.status = STATUS_CHECK_CONDITION;
        hdr.masked_status = STATUS_CHECK_CONDITION >> 1;
        hdr.driver_status = DRIVER_SENSE;
        hdr.sb_len_wr = quirks.claimed_sense_len ? quirks.claimed_sense_len : (uint8_t)n;
        hdr.info = SG_INFO_CHECK;
    } else if (o.status != TE_PASS) {
        umockdev_ioctl_client_complete(client, -1, EIO);
        return TRUE;
    }
    if (data_read && quirks.host_status_on_read) {
        hdr.host_status = *quirks.host_status_on_read;
        hdr.resid = (int)hdr.dxfer_len;
        hdr.info = SG_INFO_CHECK;
    }
    memcpy(hdr_data->data, &hdr, sizeof(hdr));
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
}

FakeNode::FakeNode() : dir(wuxo_test::make_temp_dir("wuxo-sg"))
{
    tb_ = umockdev_testbed_new();
    vlk::sim::make_dirs(root() + "/common/tmp");
    vlk::sim::make_dirs(root() + "/var/opt/vlk/touchfiles");
    vlk::sim::write_file_atomic(system_conf(), "# the faked node's system\nname = sgnode\nserial = SG000042\n"
                                               "id = 42\nseries = 2\nrelease = 4.2.0.1\n");
}

FakeNode::~FakeNode()
{
    for (auto &[n, d] : devices_) {
        std::string devnode = "/dev/sg" + std::to_string(n);
        GError *err = nullptr;
        umockdev_testbed_detach_ioctl(tb_, devnode.c_str(), &err);
        if (err)
            g_error_free(err);
        g_object_unref(d->handler);
    }
    g_object_unref(tb_);
    if (!::testing::Test::HasFailure())
        wuxo_test::remove_tree(dir);
    else
        fprintf(stderr, "faked node kept at %s\n", dir.c_str());
}

std::string FakeNode::add(int n, const FakeDrive &d)
{
    auto dev = std::make_unique<Device>();
    dev->node = this;
    dev->n = n;
    dev->drive = d;
    std::string hctl = "0:0:" + std::to_string(n) + ":0";
    std::string devnode = "/dev/sg" + std::to_string(n);
    gchar *scsi = umockdev_testbed_add_device(tb_, "scsi", hctl.c_str(), nullptr, "type", d.scsi_type.c_str(), "vendor",
                                              d.desc.vendor.c_str(), "model", d.desc.product.c_str(), "rev",
                                              d.desc.fw.c_str(), "state", "running", nullptr, "DEVTYPE",
                                              "scsi_device", nullptr);
    if (!scsi)
        throw std::runtime_error("umockdev cannot add " + hctl);
    dev->scsi_path = scsi;
    g_free(scsi);
    if (d.serial_page) {
        std::string page = std::string("\0\x80\0", 3) + (char)d.desc.serial.size() + d.desc.serial;
        umockdev_testbed_set_attribute_binary(tb_, dev->scsi_path.c_str(), "vpd_pg80",
                                              reinterpret_cast<guint8 *>(page.data()), (gint)page.size());
    }
    if (d.wwn_known && d.wwn_in_vpd83) {
        std::string page = std::string("\0\x83\0\x0c\x01\x03\x00\x08", 8);
        for (int i = 7; i >= 0; i--)
            page += (char)((d.desc.wwn >> (8 * i)) & 0xFF);
        umockdev_testbed_set_attribute_binary(tb_, dev->scsi_path.c_str(), "vpd_pg83",
                                              reinterpret_cast<guint8 *>(page.data()), (gint)page.size());
    } else if (d.wwn_known) {
        umockdev_testbed_set_attribute(tb_, dev->scsi_path.c_str(), "wwid", ("naa." + hex_bytes(d.desc.wwn)).c_str());
    }
    if (d.enclosure_slot) {
        // The kernel's enclosure class links the disk to its slot's component.
        std::string component = enclosure_component(*d.enclosure_slot);
        std::string name = component.substr(component.rfind('/') + 1);
        umockdev_testbed_set_attribute_link(tb_, dev->scsi_path.c_str(), ("enclosure_device:" + name).c_str(),
                                            ("../.." + component.substr(strlen("/sys"))).c_str());
    }
    std::string majmin = "21:" + std::to_string(n);
    gchar *sg = umockdev_testbed_add_device(tb_, "scsi_generic", ("sg" + std::to_string(n)).c_str(),
                                            dev->scsi_path.c_str(), "dev", majmin.c_str(), nullptr, "DEVNAME",
                                            devnode.c_str(), "MAJOR", "21", "MINOR", std::to_string(n).c_str(),
                                            nullptr);
    if (!sg)
        throw std::runtime_error("umockdev cannot add " + devnode);
    dev->sg_path = sg;
    g_free(sg);
    // umockdev makes no device node for an added device; the handler answers on this one.
    gchar *root_dir = umockdev_testbed_get_root_dir(tb_);
    vlk::sim::make_dirs(std::string(root_dir) + "/dev");
    vlk::sim::write_file_atomic(std::string(root_dir) + devnode, "");
    g_free(root_dir);
    dev->handler = umockdev_ioctl_base_new();
    g_signal_connect(dev->handler, "handle-ioctl", G_CALLBACK(handle_ioctl), dev.get());
    GError *err = nullptr;
    if (!umockdev_testbed_attach_ioctl(tb_, devnode.c_str(), dev->handler, &err)) {
        std::string why = err ? err->message : "unknown error";
        if (err)
            g_error_free(err);
        throw std::runtime_error("cannot attach the SG_IO handler to " + devnode + ": " + why);
    }
    devices_[n] = std::move(dev);
    return devnode;
}

std::string FakeNode::enclosure_component(int slot)
{
    if (enclosure_.empty()) {
        gchar *ses = umockdev_testbed_add_device(tb_, "scsi", "0:0:99:0", nullptr, "type", "13", "vendor", "VSIMSES",
                                                 "model", "VSIM ENCLOSURE", "rev", "E102", nullptr, "DEVTYPE",
                                                 "scsi_device", nullptr);
        gchar *encl = ses ? umockdev_testbed_add_device(tb_, "enclosure", "0:0:99:0", ses, nullptr, nullptr) : nullptr;
        if (!encl)
            throw std::runtime_error("umockdev cannot add the enclosure");
        enclosure_ = encl;
        g_free(ses);
        g_free(encl);
    }
    std::string name = "Slot" + std::to_string(slot);
    gchar *c = umockdev_testbed_add_device(tb_, "enclosure", name.c_str(), enclosure_.c_str(), "slot",
                                           std::to_string(slot).c_str(), nullptr, nullptr);
    if (!c)
        throw std::runtime_error("umockdev cannot add enclosure component " + name);
    std::string path = c;
    g_free(c);
    return path;
}

void FakeNode::remove(int n)
{
    Device &d = *devices_.at(n);
    // The uevent first: umockdev reads the device's properties for it from the tree.
    umockdev_testbed_uevent(tb_, d.sg_path.c_str(), "remove");
    umockdev_testbed_remove_device(tb_, d.sg_path.c_str());
    umockdev_testbed_remove_device(tb_, d.scsi_path.c_str());
}

void FakeNode::set_quirks(int n, const Quirks &q)
{
    Device &d = *devices_.at(n);
    std::lock_guard<std::mutex> g(d.m);
    d.quirks = q;
}

void FakeNode::set_state(int n, const std::string &state)
{
    Device &d = *devices_.at(n);
    umockdev_testbed_set_attribute(tb_, d.scsi_path.c_str(), "state", state.c_str());
    umockdev_testbed_uevent(tb_, d.scsi_path.c_str(), "change");
}

uint32_t FakeNode::data_reads(int n)
{
    Device &d = *devices_.at(n);
    std::lock_guard<std::mutex> g(d.m);
    return d.data_reads;
}

std::string FakeNode::last_data_out(int n)
{
    Device &d = *devices_.at(n);
    std::lock_guard<std::mutex> g(d.m);
    return d.last_data_out;
}

std::string FakeNode::trace(uint64_t wwn) const
{
    return vlk::sim::read_file_if_exists(vlk::sim::drive_dir(dir, wwn) + "/trace");
}

std::string FakeNode::acl_page(uint64_t wwn) const
{
    return vlk::sim::read_file_if_exists(vlk::sim::drive_dir(dir, wwn) + "/acl_page.bin");
}

std::string FakeNode::history(const vlk::sim::DriveDesc &d) { return wuxo_test::expected_history(d); }

std::map<std::string, std::string> FakeNode::env(bool sanitized_child) const
{
    const char *umockdev_dir = getenv("UMOCKDEV_DIR");
    return {{"LD_PRELOAD", preload_for(sanitized_child)},
            {"UMOCKDEV_DIR", umockdev_dir ? umockdev_dir : ""},
            {"VLK_DRIVES", "sg"},
            {"VLK_SIM_DIR", dir},
            {"VLK_SYSTEM_CONF", system_conf()},
            {"VLK_ROOT", root()},
            {"TZ", "UTC"}};
}

}  // namespace wuxo_sg
