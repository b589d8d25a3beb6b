/*
 * Builds and runs the kernel node. The constructor writes the system identity, loads the target
 * modules and creates one loopback target with its nexus. add creates a user backstore per drive,
 * starts a TcmuRing on its UIO device whose callback is Drive::answer, and only then links the LUN
 * and waits for udev. remove runs those steps backwards. Drive::answer serves disk-scan commands
 * directly and passes everything else through the drive's Faults and then the drive model. It also
 * records every LOG SELECT parameter list in the node's map, under the node's mutex.
 */
#include "kernel_node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "disk_scan.h"
#include "sim/drive.h"
#include "sim/drive_outcome.h"
#include "sim/file_util.h"
#include "sim_fixture.h"
#include "vlk_types.h"

namespace wuxo_kernel {

namespace {
const std::string TARGET_CONFIG = "/sys/kernel/config/target";
const std::string TARGET_WWN = "naa.50014050000000a0";
const std::string INITIATOR_WWN = "naa.50014050000000a1";
// 1 MiB, so the scan reports 1048576 / 512 = 2048 blocks.
const uint64_t DISK_BYTES = 1 << 20;
const uint8_t OP_READ_BUFFER = 0x3C;
const uint8_t OP_LOG_SELECT = 0x4C;
const uint8_t MODE_ERROR_HISTORY = 0x1C;
const uint8_t BUFFER_ID_SNAPSHOT = 0x03;
const uint8_t BUFFER_ID_DATA = 0x80;
const uint8_t SAM_GOOD = 0x00;
const uint8_t SAM_CHECK_CONDITION = 0x02;

// The flush comes before the check, so a value that the kernel rejects on write shows up as a
// failed stream.
void write_attr(const std::string &path, const std::string &value)
{
    std::ofstream f(path);
    f << value << std::flush;
    if (!f)
        throw std::runtime_error("cannot write '" + value + "' to " + path + ": " + strerror(errno));
}

// Only the first line, without its newline; an unreadable file gives an empty string.
std::string read_attr(const std::string &path)
{
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

// An existing directory is accepted, since add makes core/user_1 again for every drive.
void make_dir(const std::string &path)
{
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make " + path + ": " + strerror(errno));
}

void run_or_throw(const std::string &command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// Sense data in the format the drive chooses: fixed (70h) or descriptor (72h, with an
// information descriptor the reader must step over).
using wuxo_test::sense_bytes;

// read_len is kept on CHECK CONDITION too, so an answer that carries both data and sense (the
// recovered read) still transfers its data.
ScsiAnswer to_answer(const vlk::sim::ScsiOutcome &o, SenseFormat f)
{
    ScsiAnswer a;
    if (o.status == TE_PASS) {
        a.status = SAM_GOOD;
        a.read_len = o.xfer;
    } else if (o.status == TE_CHKCOND) {
        a.status = SAM_CHECK_CONDITION;
        a.sense = sense_bytes(f, o.key, o.asc, o.ascq);
        a.read_len = o.xfer;
    } else {
        // The model's own failures (a parameter list beyond the buffer) as the drive's hardware error.
        a.status = SAM_CHECK_CONDITION;
        a.sense = sense_bytes(f, 0x04, 0x44, 0x00);
    }
    return a;
}
}  // namespace

// m guards faults, which answer both reads and counts down; the LOG SELECT record lives on the
// node instead, under the node's mutex.
struct KernelNode::Drive {
    KernelNode *node = nullptr;
    int lun = 0;
    vlk::sim::DriveDesc desc;
    std::string backstore;  // configfs directory
    std::mutex m;
    Faults faults;
    std::unique_ptr<TcmuRing> ring;

    ScsiAnswer answer(const uint8_t *cdb, std::vector<uint8_t> &data);
};

ScsiAnswer KernelNode::Drive::answer(const uint8_t *cdb, std::vector<uint8_t> &data)
{
    // An empty transfer gets a one-byte dummy so callees never see a null buffer; buflen stays 0.
    uint8_t none = 0;
    uint8_t *buf = data.empty() ? &none : data.data();
    uint32_t buflen = (uint32_t)data.size();
    // Scan commands are answered before any fault or hook is looked at, so before_answer and the
    // fault counters only ever see the commands past the scan.
    if (auto scan = answer_disk_scan(cdb, buf, buflen, DISK_BYTES / BLOCK_SIZE)) {
        vlk::sim::record_answered_command(node->files_, node->dir, desc.wwn, 0, cdb, buflen, *scan);
        std::lock_guard<std::mutex> g(m);
        return to_answer(*scan, faults.sense);
    }

    // Mode is the low five bits of byte 1, the buffer ID is byte 2, and the offset is bytes 3 to
    // 5, big-endian. The offset is only used for data reads.
    bool history = cdb[0] == OP_READ_BUFFER && (cdb[1] & 0x1F) == MODE_ERROR_HISTORY;
    bool snapshot = history && cdb[2] == BUFFER_ID_SNAPSHOT;
    bool data_read = history && cdb[2] == BUFFER_ID_DATA;
    bool log_select = cdb[0] == OP_LOG_SELECT;
    uint32_t offset = vlk::sim::be24(cdb + 3);
    std::optional<vlk::sim::ScsiOutcome> fault;
    std::function<void(const uint8_t *)> hook;
    int silent = 0;
    bool recovered = false;
    SenseFormat format;
    {
        std::lock_guard<std::mutex> g(m);
        format = faults.sense;
        hook = faults.before_answer;
        if (snapshot && faults.unit_attentions_on_snapshot > 0) {
            faults.unit_attentions_on_snapshot--;
            fault = vlk::sim::check(0x06, 0x29, 0x00);
        } else if (log_select && faults.refused_log_selects > 0) {
            faults.refused_log_selects--;
            fault = vlk::sim::check(0x04, 0x44, 0x00);
        } else if (data_read && faults.check_reads_from && offset >= *faults.check_reads_from) {
            fault = vlk::sim::check(faults.read_check[0], faults.read_check[1], faults.read_check[2]);
        }
        if (data_read && faults.silent_reads_from && offset >= *faults.silent_reads_from)
            silent = faults.silent_seconds;
        recovered = data_read && faults.recovered_read_at == offset;
    }
    // The hook runs outside m, so it may take its own locks or wait on the test.
    if (hook)
        hook(cdb);
    // The sleep happens inside the ring callback, which is what holds the ring.
    if (silent > 0)
        std::this_thread::sleep_for(std::chrono::seconds(silent));
    vlk::sim::ScsiOutcome o;
    if (fault) {
        o = *fault;
        vlk::sim::record_answered_command(node->files_, node->dir, desc.wwn, 0, cdb, buflen, o);
    } else {
        o = vlk::sim::run_drive_command(node->files_, node->dir, desc, 0, cdb, buf, buflen);
        // Recovery is only added to a read the model passed; a failed read keeps its own sense.
        if (recovered && o.status == TE_PASS) {
            // The data as read, with the drive's word that it took retries to read it.
            o.status = TE_CHKCOND;
            o.key = 0x01;
            o.asc = 0x17;
            o.ascq = 0x01;
        }
    }
    // The parameter list is recorded even when the command was refused. Its length is the CDB's
    // bytes 7 and 8, capped at what was transferred: a CDB that says 0x0404 with 1024 bytes of
    // data records 1024.
    if (log_select) {
        size_t len = std::min<size_t>(vlk::sim::be16(cdb + 7), data.size());
        std::lock_guard<std::mutex> g(node->m_);
        node->log_selects_[desc.wwn].emplace_back(reinterpret_cast<const char *>(buf), len);
    }
    return to_answer(o, format);
}

// The identity file and root tree exist before any drive, because the model and the daemon read
// them through env().
KernelNode::KernelNode() : dir(wuxo_test::make_temp_dir("wuxo-kernel"))
{
    vlk::sim::make_dirs(root() + "/common/tmp");
    vlk::sim::make_dirs(root() + "/var/opt/vlk/touchfiles");
    vlk::sim::write_file_atomic(system_conf(), "# the kernel node's system\nname = kvmnode\nserial = KV000042\n"
                                               "id = 42\nseries = 2\nrelease = 4.2.0.1\n");
    run_or_throw("modprobe -a target_core_user tcm_loop");
    make_dir(TARGET_CONFIG + "/loopback");
    target_ = TARGET_CONFIG + "/loopback/" + TARGET_WWN;
    make_dir(target_);
    make_dir(target_ + "/tpgt_1");
    // The nexus gives the loopback target its initiator side, which every LUN is later reached
    // through.
    write_attr(target_ + "/tpgt_1/nexus", INITIATOR_WWN);
}

// Drives go first, because the target directory cannot be removed while it still holds LUNs.
// Errors become a test failure, since a destructor must not throw.
KernelNode::~KernelNode()
{
    try {
        while (!drives_.empty())
            remove(drives_.begin()->first);
        write_attr(target_ + "/tpgt_1/nexus", "NULL");
        rmdir((target_ + "/tpgt_1").c_str());
        rmdir(target_.c_str());
    } catch (const std::exception &e) {
        ADD_FAILURE() << "cannot take the node down: " << e.what();
    }
    if (::testing::Test::HasFailure()) {
        // Kept beside the run's output on the results share.
        std::error_code ec;
        // The copy goes into the current directory under the temporary directory's own name; copy
        // errors are ignored, and the original is removed regardless.
        std::filesystem::copy(dir, std::filesystem::path(dir).filename(), std::filesystem::copy_options::recursive, ec);
        fprintf(stderr, "kernel node kept as %s in the results\n", std::filesystem::path(dir).filename().c_str());
    }
    wuxo_test::remove_tree(dir);
}

std::string KernelNode::add(int lun, const vlk::sim::DriveDesc &d, const Faults &faults)
{
    if (drives_.count(lun))
        throw std::runtime_error("LUN " + std::to_string(lun) + " is taken");
    auto drive = std::make_unique<Drive>();
    drive->node = this;
    drive->lun = lun;
    drive->desc = d;
    drive->faults = faults;
    std::string name = "drive_" + vlk::sim::wwn_text(d.wwn);
    drive->backstore = TARGET_CONFIG + "/core/user_1/" + name;
    // This clears any model state left under this WWN, so a drive that is added again starts
    // fresh.
    vlk::sim::reset_runtime(dir, d.wwn);
    make_dir(TARGET_CONFIG + "/core/user_1");
    make_dir(drive->backstore);
    write_attr(drive->backstore + "/control", "dev_config=wuxo/" + name + ",dev_size=" + std::to_string(DISK_BYTES));
    write_attr(drive->backstore + "/enable", "1");
    // A drive that does not answer is given up by the initiator's time-out, as on a real adapter,
    // not by the backstore's own (30 s by default, racing the daemon's).
    write_attr(drive->backstore + "/attrib/cmd_time_out", "0");
    int uio = TcmuRing::find_uio(name);
    if (uio < 0)
        throw std::runtime_error("no UIO device for backstore " + name);
    Drive *dp = drive.get();
    // Answering before the LUN is linked: the kernel scans it at once.
    drive->ring = std::make_unique<TcmuRing>(uio, [dp](const uint8_t *cdb, std::vector<uint8_t> &data) {
        return dp->answer(cdb, data);
    });
    drives_[lun] = std::move(drive);
    std::string lun_dir = target_ + "/tpgt_1/lun/lun_" + std::to_string(lun);
    make_dir(lun_dir);
    if (symlink(dp->backstore.c_str(), (lun_dir + "/drive").c_str()) != 0)
        throw std::runtime_error("cannot link " + name + " into " + lun_dir + ": " + strerror(errno));
    // Settling waits for udev to handle the new disk, so sg_device finds its scsi_generic entry.
    run_or_throw("udevadm settle --timeout=60");
    return sg_device(lun);
}

void KernelNode::remove(int lun)
{
    auto it = drives_.find(lun);
    if (it == drives_.end())
        throw std::runtime_error("no drive at LUN " + std::to_string(lun));
    // Order matters here: the LUN is unlinked before the ring stops, so the kernel is never left
    // holding a disk with nobody answering it. The backstore can only be removed once nothing
    // links to it.
    std::string lun_dir = target_ + "/tpgt_1/lun/lun_" + std::to_string(lun);
    // Unlinking removes the disk from the kernel (its scsi_device, sd and sg) before it returns.
    if (unlink((lun_dir + "/drive").c_str()) != 0 || rmdir(lun_dir.c_str()) != 0)
        throw std::runtime_error("cannot unlink " + lun_dir + ": " + strerror(errno));
    run_or_throw("udevadm settle --timeout=60");
    std::unique_ptr<Drive> d = std::move(it->second);
    drives_.erase(it);
    d->ring.reset();
    if (rmdir(d->backstore.c_str()) != 0)
        throw std::runtime_error("cannot remove backstore " + d->backstore + ": " + strerror(errno));
}

std::string KernelNode::scsi_device(int lun) const
{
    // "<host>:0:<target>" of the loopback target's SCSI host.
    std::string address = read_attr(target_ + "/tpgt_1/address");
    // With an address of "3:0:1" and LUN 2, this gives /sys/class/scsi_device/3:0:1:2/device.
    return "/sys/class/scsi_device/" + address + ":" + std::to_string(lun) + "/device";
}

std::string KernelNode::sg_device(int lun) const
{
    std::string dir = scsi_device(lun) + "/scsi_generic";
    std::vector<std::string> names = wuxo_test::list_dir(dir);
    // Anything but exactly one entry throws, so a disk that is missing or has not finished
    // settling cannot pass for a device.
    if (names.size() != 1)
        throw std::runtime_error("no SCSI generic device in " + dir);
    return "/dev/" + names[0];
}

std::string KernelNode::trace(uint64_t wwn) const
{
    return vlk::sim::read_file_if_exists(vlk::sim::drive_dir(dir, wwn) + "/trace");
}

std::string KernelNode::acl_page(uint64_t wwn) const
{
    return vlk::sim::read_file_if_exists(vlk::sim::drive_dir(dir, wwn) + "/acl_page.bin");
}

std::vector<std::string> KernelNode::log_selects(uint64_t wwn)
{
    std::lock_guard<std::mutex> g(m_);
    // The list is returned as a copy taken under m_, because answer appends to it from the ring
    // callbacks. operator[] leaves an empty list for a WWN that never received a LOG SELECT.
    return log_selects_[wwn];
}

std::map<std::string, std::string> KernelNode::env() const
{
    // A fixed TZ keeps the daemon's time stamps the same from one VM run to the next.
    return {{"VLK_DRIVES", "sg"},
            {"VLK_SIM_DIR", dir},
            {"VLK_SYSTEM_CONF", system_conf()},
            {"VLK_ROOT", root()},
            {"TZ", "UTC"}};
}

}  // namespace wuxo_kernel
