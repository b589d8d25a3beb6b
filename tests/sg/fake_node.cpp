// The faked node: umockdev's testbed, the sysfs tree of its drives and their device nodes.
#include "fake_node.h"

#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "fake_device.h"
#include "sim/drive.h"
#include "sim/drive_files.h"
#include "sim/file_util.h"
#include "sim_fixture.h"

namespace wuxo_sg {

namespace {
// Formats a WWN as sixteen zero-padded lowercase hex digits for the wwid attribute, e.g.
// 0x5000C50000000A01 gives "5000c50000000a01"; the 20-byte buffer holds the 16 digits and the
// terminator.
std::string hex_bytes(uint64_t v)
{
    char buf[20];
    snprintf(buf, sizeof(buf), "%016llx", (unsigned long long)v);
    return buf;
}

// umockdev's preload in this process maps /sys and /dev to the testbed UMOCKDEV_DIR names, which is
// the last one made: a node's own is named while the test changes that node.
class InTestbed {
public:
    // Saves whether UMOCKDEV_DIR was set and its value, then points it at this node's testbed for
    // the object's scope, so sysfs and /dev changes land in this node even when another testbed
    // was made later.
    explicit InTestbed(const std::string &dir)
    {
        const char *was = getenv("UMOCKDEV_DIR");
        had_ = was != nullptr;
        was_ = was ? was : "";
        setenv("UMOCKDEV_DIR", dir.c_str(), 1);
    }
    // Restores the saved value, or unsets the variable if there was none, so nested or sequential
    // scopes leave the environment as they found it.
    ~InTestbed()
    {
        if (had_)
            setenv("UMOCKDEV_DIR", was_.c_str(), 1);
        else
            unsetenv("UMOCKDEV_DIR");
    }
    // Copying is deleted so the saved value is restored exactly once.
    InTestbed(const InTestbed &) = delete;
    InTestbed &operator=(const InTestbed &) = delete;

private:
    bool had_;
    std::string was_;
};

// Callback for dl_iterate_phdr: returning 1 stops the walk at the first loaded object whose name
// contains libasan.so, whose path goes into the std::string behind `data`.
int find_asan(struct dl_phdr_info *info, size_t, void *data)
{
    if (info->dlpi_name && strstr(info->dlpi_name, "libasan.so")) {
        *static_cast<std::string *>(data) = info->dlpi_name;
        return 1;
    }
    return 0;
}
}  // namespace

// Empty when the preload library cannot be read, so a caller can tell that umockdev is
// unavailable.
std::string umockdev_preload()
{
    return access(UMOCKDEV_PRELOAD, R_OK) == 0 ? UMOCKDEV_PRELOAD : "";
}

// For a sanitized child the sanitizer runtime found in this process is put first, giving "<asan
// path>:<preload>"; otherwise, or when none is loaded, only the umockdev preload.
std::string preload_for(bool sanitized_child)
{
    std::string asan;
    if (sanitized_child)
        dl_iterate_phdr(find_asan, &asan);
    // The sanitizer's runtime must be the first object loaded.
    return asan.empty() ? UMOCKDEV_PRELOAD : asan + ":" + UMOCKDEV_PRELOAD;
}

// The system identity written here (serial SG000042, series, release) is what a daemon reads
// through VLK_SYSTEM_CONF; dump names begin with that serial.
FakeNode::FakeNode() : dir(wuxo_test::make_temp_dir("wuxo-sg"))
{
    tb_ = umockdev_testbed_new();
    gchar *root_dir = umockdev_testbed_get_root_dir(tb_);
    umockdev_dir = root_dir ? root_dir : "";
    g_free(root_dir);
    vlk::sim::make_dirs(root() + "/common/tmp");
    vlk::sim::make_dirs(root() + "/var/opt/vlk/touchfiles");
    vlk::sim::write_file_atomic(system_conf(), "# the faked node's system\nname = sgnode\nserial = SG000042\n"
                                               "id = 42\nseries = 2\nrelease = 4.2.0.1\n");
}

// Each handler is detached from its /dev/sgN before its reference is dropped, and the testbed goes
// last; a detach error is freed and ignored. The directory is removed only when the test passed,
// otherwise its path is printed.
FakeNode::~FakeNode()
{
    for (auto &[n, s] : nodes_) {
        std::string devnode = "/dev/sg" + std::to_string(n);
        GError *err = nullptr;
        umockdev_testbed_detach_ioctl(tb_, devnode.c_str(), &err);
        if (err)
            g_error_free(err);
        g_object_unref(s->handler);
    }
    g_object_unref(tb_);
    if (!::testing::Test::HasFailure())
        wuxo_test::remove_tree(dir);
    else
        fprintf(stderr, "faked node kept at %s\n", dir.c_str());
}

// Makes one SgNode per number on first use and returns the same one afterwards, so its open count
// and open-file map outlive any drive replaced at that number. The signal handlers get the raw
// pointer, which stays valid because the unique_ptr moves into the map; if attaching fails the
// handler is released and nothing is stored.
FakeNode::SgNode &FakeNode::sg_node(int n)
{
    auto it = nodes_.find(n);
    if (it != nodes_.end())
        return *it->second;
    auto s = std::make_unique<SgNode>();
    s->node = this;
    s->n = n;
    std::string devnode = "/dev/sg" + std::to_string(n);
    s->handler = umockdev_ioctl_base_new();
    g_signal_connect(s->handler, "client-connected", G_CALLBACK(sg_opened), s.get());
    g_signal_connect(s->handler, "handle-ioctl", G_CALLBACK(handle_sg_io), s.get());
    GError *err = nullptr;
    if (!umockdev_testbed_attach_ioctl(tb_, devnode.c_str(), s->handler, &err)) {
        std::string why = err ? err->message : "unknown error";
        if (err)
            g_error_free(err);
        g_object_unref(s->handler);
        throw std::runtime_error("cannot attach the SG_IO handler to " + devnode + ": " + why);
    }
    return *nodes_.emplace(n, std::move(s)).first->second;
}

// nodes_.at throws std::out_of_range for a number never used; a number whose drive was taken away
// throws runtime_error instead.
FakeNode::SgNode &FakeNode::existing(int n)
{
    SgNode &s = *nodes_.at(n);
    std::lock_guard<std::mutex> g(s.m);
    if (!s.present)
        throw std::runtime_error("no drive at /dev/sg" + std::to_string(n));
    return s;
}

// Each Device stays owned by devices_ after it is taken away, so a file still open on it can be
// answered with ENODEV. A drive with snapshot_held runs the snapshot command before anything is
// visible on the node.
void FakeNode::put(int n, const FakeDrive &d)
{
    auto owned = std::make_unique<Device>();
    Device *dev = owned.get();
    devices_.push_back(std::move(owned));
    dev->n = n;
    dev->drive = d;
    if (d.snapshot_held) {
        const uint8_t snapshot[10] = {0x3C, 0x3C, 0x03, 0, 0, 0, 0, 0, 0, 0};
        uint8_t none[1];
        vlk::sim::run_drive_command(files_, dir, d.desc, 0, snapshot, none, 0);
    }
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
    // Page 80h: bytes 0, 80h, 0, then the serial's length and the serial, e.g. "SGSER0" gives a
    // 4-byte header ending in 6 and six characters.
    if (d.serial_page) {
        std::string page = std::string("\0\x80\0", 3) + (char)d.desc.serial.size() + d.desc.serial;
        umockdev_testbed_set_attribute_binary(tb_, dev->scsi_path.c_str(), "vpd_pg80",
                                              reinterpret_cast<guint8 *>(page.data()), (gint)page.size());
    }
    // Page 83h holds one 12-byte designator: 4 header bytes (binary code set, NAA type, length 8)
    // and the WWN's 8 bytes most significant first. Without page 83h the WWN is given only as
    // "naa.<hex>" in wwid; with wwn_known false the drive has neither.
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
        // The link is named after the component's last path element, e.g.
        // "enclosure_device:Slot3", and points relative to the disk's sysfs path.
        std::string name = component.substr(component.rfind('/') + 1);
        umockdev_testbed_set_attribute_link(tb_, dev->scsi_path.c_str(), ("enclosure_device:" + name).c_str(),
                                            ("../.." + component.substr(strlen("/sys"))).c_str());
    }
    // umockdev makes no device node for an added device; the handler answers on this one. Both are
    // there before the device is added, whose uevent may send a consumer to the drive at once, as
    // the kernel has the node in /dev before it tells of the device.
    gchar *root_dir = umockdev_testbed_get_root_dir(tb_);
    vlk::sim::make_dirs(std::string(root_dir) + "/dev");
    vlk::sim::write_file_atomic(std::string(root_dir) + devnode, "");
    g_free(root_dir);
    SgNode &s = sg_node(n);
    {
        std::lock_guard<std::mutex> g(s.m);
        s.present = dev;
    }
    // Major 21 with minor n gives each scsi_generic device its own number; adding it sends the
    // uevent, so everything before it must already be in place.
    std::string majmin = "21:" + std::to_string(n);
    gchar *sg = umockdev_testbed_add_device(tb_, "scsi_generic", ("sg" + std::to_string(n)).c_str(),
                                            dev->scsi_path.c_str(), "dev", majmin.c_str(), nullptr, "DEVNAME",
                                            devnode.c_str(), "MAJOR", "21", "MINOR", std::to_string(n).c_str(),
                                            nullptr);
    if (!sg)
        throw std::runtime_error("umockdev cannot add " + devnode);
    dev->sg_path = sg;
    g_free(sg);
}

// Marking the device gone and clearing present under the lock makes the handler refuse open files
// at once, before the removal event. The scsi_generic child is removed before its SCSI parent; the
// /dev file is left for remove() or for put() to rewrite.
void FakeNode::take_away(int n)
{
    SgNode &s = existing(n);
    Device *d = nullptr;
    {
        // The kernel marks the device as going before it tells: its open files get ENODEV.
        std::lock_guard<std::mutex> g(s.m);
        d = s.present;
        d->gone = true;
        s.present = nullptr;
    }
    // The uevent first: umockdev reads the device's properties for it from the tree.
    umockdev_testbed_uevent(tb_, d->sg_path.c_str(), "remove");
    // The kernel too sends the event before the device leaves sysfs; a pause here makes that
    // window wide enough that a consumer looking for the drive at once would still find it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    umockdev_testbed_remove_device(tb_, d->sg_path.c_str());
    umockdev_testbed_remove_device(tb_, d->scsi_path.c_str());
}

// Runs inside this node's testbed and returns the device node path.
std::string FakeNode::add(int n, const FakeDrive &d)
{
    InTestbed here(umockdev_dir);
    put(n, d);
    return "/dev/sg" + std::to_string(n);
}

// Also unlinks /dev/sgN, which take_away leaves in place.
void FakeNode::remove(int n)
{
    InTestbed here(umockdev_dir);
    take_away(n);
    gchar *root_dir = umockdev_testbed_get_root_dir(tb_);
    unlink((std::string(root_dir) + "/dev/sg" + std::to_string(n)).c_str());
    g_free(root_dir);
}

// The SgNode and its handler are kept: files opened before stay on the old Device, new opens reach
// the new drive.
void FakeNode::replace(int n, const FakeDrive &d)
{
    InTestbed here(umockdev_dir);
    take_away(n);
    put(n, d);
}

// The first call creates the enclosure's SES device at 0:0:99:0 (type 13, revision E102) and its
// enclosure class device; every call adds a "Slot<N>" component under it and returns its sysfs
// path.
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

// Quirks apply to the drive present now; each unit-attention counter starts at q.attentions only
// when its flag is set, otherwise 0.
void FakeNode::set_quirks(int n, const Quirks &q)
{
    SgNode &s = existing(n);
    std::lock_guard<std::mutex> g(s.m);
    s.present->quirks = q;
    s.present->snapshot_attentions = q.attention_on_snapshot ? q.attentions : 0;
    s.present->read_attentions = q.attention_on_read_at ? q.attentions : 0;
}

// The path is copied under the lock, and the attribute is written outside it inside this node's
// testbed.
void FakeNode::set_state(int n, const std::string &state)
{
    SgNode &s = existing(n);
    std::string path;
    {
        std::lock_guard<std::mutex> g(s.m);
        path = s.present->scsi_path;
    }
    InTestbed here(umockdev_dir);
    umockdev_testbed_set_attribute(tb_, path.c_str(), "state", state.c_str());
}

// Returns false if the handler has not reported a held read within 30 seconds; works whether or
// not a drive is present.
bool FakeNode::wait_held(int n)
{
    SgNode &s = *nodes_.at(n);
    std::unique_lock<std::mutex> g(s.m);
    return s.changed.wait_for(g, std::chrono::seconds(30), [&] { return s.holding; });
}

void FakeNode::let_go(int n)
{
    SgNode &s = *nodes_.at(n);
    std::lock_guard<std::mutex> g(s.m);
    s.let_go = true;
    s.changed.notify_all();
}

uint32_t FakeNode::data_reads(int n)
{
    SgNode &s = existing(n);
    std::lock_guard<std::mutex> g(s.m);
    return s.present->data_reads;
}

// Counted per number, so it includes opens of earlier drives at that number.
uint32_t FakeNode::opens(int n)
{
    SgNode &s = *nodes_.at(n);
    std::lock_guard<std::mutex> g(s.m);
    return s.opens;
}

std::string FakeNode::last_data_out(int n)
{
    SgNode &s = existing(n);
    std::lock_guard<std::mutex> g(s.m);
    return s.present->last_data_out;
}

// The simulated drive's command trace by WWN; empty when no command ever reached that drive.
std::string FakeNode::trace(uint64_t wwn) const
{
    return vlk::sim::read_file_if_exists(vlk::sim::drive_dir(dir, wwn) + "/trace");
}

std::string FakeNode::acl_page(uint64_t wwn) const
{
    return vlk::sim::read_file_if_exists(vlk::sim::drive_dir(dir, wwn) + "/acl_page.bin");
}

std::string FakeNode::history(const vlk::sim::DriveDesc &d) { return wuxo_test::expected_history(d); }

// The environment a child process needs to see this faked node: the preload chain, its testbed,
// the sg transport, the simulation directory, identity file, root and a fixed UTC time zone.
std::map<std::string, std::string> FakeNode::env(bool sanitized_child) const
{
    return {{"LD_PRELOAD", preload_for(sanitized_child)},
            {"UMOCKDEV_DIR", umockdev_dir},
            {"VLK_DRIVES", "sg"},
            {"VLK_SIM_DIR", dir},
            {"VLK_SYSTEM_CONF", system_conf()},
            {"VLK_ROOT", root()},
            {"TZ", "UTC"}};
}

}  // namespace wuxo_sg
