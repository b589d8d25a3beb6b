/*
 * Answers the SCSI commands that the kernel's target_core_user queues for one backstore, acting as
 * the drive behind a UIO device. find_uio turns a backstore name into a UIO number. The
 * constructor maps that device's shared area, checks the mailbox version and starts a thread. The
 * thread drains the command ring from tail to head and passes each command's CDB and gathered data
 * to the Answer callback. It then writes the data, status, sense and read length back into the
 * entry and advances the tail. The destructor stops the thread before it unmaps the area.
 */
#include "tcmu_ring.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "tcmu_layout.h"

namespace wuxo_kernel {

namespace {
// Only with this status is the answer's sense copied into the entry.
const uint8_t SAM_CHECK_CONDITION = 0x02;
const struct tcmu_layout &L = ::tcmu_layout;

// The kernel's iovec in an entry: an offset into the mapped area, and a length.
struct RingIovec {
    // Two 64-bit words, matching the kernel's iovec; the constructor checks this by size.
    uint64_t offset;
    uint64_t len;
};

std::string sysfs_line(const std::string &path)
{
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

// The mailbox and entry fields, by offset: the structures are packed and shared with the kernel.
template <typename T>
T field(const uint8_t *base, size_t offset)
{
    T v;
    // memcpy rather than a cast, so a field at any offset is read with no alignment demand on the
    // mapped bytes.
    memcpy(&v, base + offset, sizeof(v));
    return v;
}

// A pointer rather than a copy, so head and tail are read and written in place with atomic
// operations.
uint32_t *mailbox_word(uint8_t *map, size_t offset) { return reinterpret_cast<uint32_t *>(map + offset); }
}  // namespace

int TcmuRing::find_uio(const std::string &backstore)
{
    DIR *d = opendir("/sys/class/uio");
    if (!d)
        return -1;
    int found = -1;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("uio", 0) != 0)
            continue;
        // "tcm-user/<hba>/<backstore>/<dev_config>"
        std::string label = sysfs_line("/sys/class/uio/" + name + "/name");
        // For "tcm-user/1/disk0/cfg", first is 8 and second is 10, and the compare starts at 11;
        // the trailing "/" keeps backstore "disk" from matching "disk0".
        size_t first = label.find('/'), second = first == std::string::npos ? first : label.find('/', first + 1);
        if (label.rfind("tcm-user/", 0) == 0 && second != std::string::npos &&
            label.compare(second + 1, backstore.size() + 1, backstore + "/") == 0) {
            // "uio3" gives 3; the first match ends the scan.
            found = std::stoi(name.substr(3));
            break;
        }
    }
    closedir(d);
    return found;
}

TcmuRing::TcmuRing(int uio, Answer answer) : answer_(std::move(answer))
{
    std::string dev = "/dev/uio" + std::to_string(uio);
    // Iovecs are read as RingIovec at a stride of iovec_size, so the two must agree.
    if (L.iovec_size != sizeof(RingIovec))
        throw std::runtime_error("the ring's iovec is not two 64-bit words");
    // Base 0 lets a 0x-prefixed hex size parse.
    map_size_ = std::stoull(sysfs_line("/sys/class/uio/uio" + std::to_string(uio) + "/maps/map0/size"), nullptr, 0);
    fd_ = open(dev.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error("cannot open " + dev + ": " + strerror(errno));
    void *m = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (m == MAP_FAILED) {
        // errno is saved because close may overwrite it.
        int err = errno;
        close(fd_);
        throw std::runtime_error("cannot map " + dev + ": " + strerror(err));
    }
    map_ = static_cast<uint8_t *>(m);
    // A throwing constructor gets no destructor call, so each failure path releases the map and
    // descriptor itself.
    if (field<uint16_t>(map_, L.mb_version) != L.mailbox_version) {
        munmap(map_, map_size_);
        close(fd_);
        throw std::runtime_error(dev + ": not a version " + std::to_string(L.mailbox_version) + " mailbox");
    }
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    // Started last, so run finds map_, fd_ and stop_fd_ already set.
    thread_ = std::thread([this] { run(); });
}

TcmuRing::~TcmuRing()
{
    uint64_t one = 1;
    // Any write makes stop_fd_ readable, which ends run; the join comes before unmapping because
    // the thread reads map_.
    ssize_t n = write(stop_fd_, &one, sizeof(one));
    (void)n;
    thread_.join();
    close(stop_fd_);
    munmap(map_, map_size_);
    close(fd_);
}

void TcmuRing::run()
{
    // A command queued before the device was opened is announced to no one: look first.
    answer_pending();
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Stop is checked first, so it wins even when commands are also waiting.
        if (fds[1].revents)
            return;
        if (fds[0].revents & POLLIN) {
            uint32_t events;
            // A short or failed read ends the thread.
            if (read(fd_, &events, sizeof(events)) != (ssize_t)sizeof(events))
                return;
            answer_pending();
        }
    }
}

void TcmuRing::answer_pending()
{
    uint32_t ring_off = field<uint32_t>(map_, L.mb_cmdr_off);
    uint32_t ring_size = field<uint32_t>(map_, L.mb_cmdr_size);
    uint32_t *head = mailbox_word(map_, L.mb_cmd_head);
    uint32_t *tail = mailbox_word(map_, L.mb_cmd_tail);
    for (;;) {
        uint32_t t = __atomic_load_n(tail, __ATOMIC_ACQUIRE);
        // Equal tail and head means the ring is empty; offsets are relative to ring_off.
        if (t == __atomic_load_n(head, __ATOMIC_ACQUIRE))
            return;
        uint8_t *entry = map_ + ring_off + t;
        uint32_t len_op = field<uint32_t>(entry, L.hdr_len_op);
        // Other opcodes are consumed without an answer.
        if ((len_op & L.op_mask) == L.op_cmd)
            answer_entry(entry);
        // Completed in ring order; the kernel picks the answers up from the entries.
        __atomic_store_n(tail, (t + (len_op & ~L.op_mask)) % ring_size, __ATOMIC_RELEASE);
        // With t = 960, an entry length of 64 and a 1024-byte ring, the tail becomes 0. This
        // write, made once per entry, tells the kernel that completions are waiting.
        uint32_t kick = 0;
        ssize_t n = write(fd_, &kick, sizeof(kick));
        (void)n;
    }
}

void TcmuRing::answer_entry(uint8_t *entry)
{
    // The request and the response share the entry: everything is read before it is answered.
    uint32_t iov_cnt = field<uint32_t>(entry, L.req_iov_cnt);
    uint64_t cdb_off = field<uint64_t>(entry, L.req_cdb_off);
    std::vector<RingIovec> iovs(iov_cnt);
    size_t total = 0;
    for (uint32_t i = 0; i < iov_cnt; i++) {
        // Iovecs follow one another at iovec_size bytes each.
        iovs[i] = field<RingIovec>(entry, L.req_iov + i * L.iovec_size);
        total += iovs[i].len;
    }
    // Sixteen bytes are always copied, whatever the CDB's real length.
    uint8_t cdb[16] = {0};
    memcpy(cdb, map_ + cdb_off, sizeof(cdb));
    std::vector<uint8_t> data;
    data.reserve(total);
    for (const RingIovec &v : iovs)
        data.insert(data.end(), map_ + v.offset, map_ + v.offset + v.len);

    // The callback may change data in place; the copy back reads total bytes from it, in iovec
    // order.
    ScsiAnswer a = answer_(cdb, data);

    size_t pos = 0;
    for (const RingIovec &v : iovs) {
        memcpy(map_ + v.offset, data.data() + pos, v.len);
        pos += v.len;
    }
    uint8_t status = a.status;
    memcpy(entry + L.rsp_scsi_status, &status, sizeof(status));
    // Zero-filled to the buffer size, so an 18-byte sense leaves the rest zero, and a longer one
    // is cut to fit.
    std::vector<uint8_t> sense(L.sense_buffer_size, 0);
    if (a.status == SAM_CHECK_CONDITION)
        memcpy(sense.data(), a.sense.data(), std::min(a.sense.size(), sense.size()));
    memcpy(entry + L.rsp_sense_buffer, sense.data(), sense.size());
    // The length read, where the kernel takes one. A length of 0 is read as "all of it": a data-in
    // command cannot answer GOOD without data through this ring.
    uint16_t flags = field<uint16_t>(map_, L.mb_flags);
    // Only when the mailbox flags show the kernel takes a read length.
    if (flags & L.cap_read_len) {
        uint8_t uflags = field<uint8_t>(entry, L.hdr_uflags) | L.uflag_read_len;
        memcpy(entry + L.hdr_uflags, &uflags, sizeof(uflags));
        // An answer claiming 600 KiB on iovecs of 262144 bytes reports 262144.
        uint32_t read_len = std::min<uint32_t>(a.read_len, (uint32_t)total);
        memcpy(entry + L.rsp_read_len, &read_len, sizeof(read_len));
    }
}

}  // namespace wuxo_kernel
