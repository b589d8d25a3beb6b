/*
 * Runs SCSI commands against a simulated drive whose state lives in files, so the processes
 * serving every node see one drive. run_drive_command opens the drive's cached files and holds the
 * drive through HeldDrive. Under that hold it loads the state record, dispatches on the opcode to
 * READ BUFFER, LOG SELECT, LOG SENSE or INQUIRY, saves the record back and appends a trace line.
 * READ BUFFER changes only the DriveRuntime it is handed, while LOG SELECT rewrites the
 * Application Client page files itself. record_answered_command and reset_runtime take the same
 * hold, so trace lines and state writes follow one order across processes.
 */
#include "drive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "drive_outcome.h"
#include "file_util.h"
#include "vlk_types.h"

namespace vlk::sim {

namespace {
const uint8_t OP_READ_BUFFER = 0x3C;
const uint8_t OP_LOG_SELECT = 0x4C;
const uint8_t OP_LOG_SENSE = 0x4D;
const uint8_t OP_INQUIRY = 0x12;
const uint8_t MODE_ERROR_HISTORY = 0x1C;
const uint8_t HISTORY_DATA_BUFFER = 0x80;  // the one data buffer the directory lists
const uint8_t ACL_PAGE = 0x0F;
const int TRACED_CDB_BYTES = 10;  // the commands the drives take are 10-byte CDBs
// Larger than STATE_RECORD_SIZE, so one pread takes a whole record plus its terminator.
const size_t STATE_TEXT_SIZE = 128;  // one line of the state file

}  // namespace

// DriveFiles also keys its cached handles by this path.
std::string drive_dir(const std::string &sim_dir, uint64_t wwn)
{
    return sim_dir + "/drives/" + wwn_text(wwn);
}

namespace {
// Every record is padded to exactly this length, so a shorter new line never leaves bytes of a
// longer old one behind.
const size_t STATE_RECORD_SIZE = 64;  // one line, padded: rewritten in place by one pwrite

// Blocks until this open file description holds the exclusive lock; a signal interrupting the wait
// retries, and any other failure throws.
void lock_exclusive(int fd)
{
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR)
            throw std::runtime_error(std::string("cannot lock drive state: ") + strerror(errno));
}

// Parses the record at offset 0; an empty file, a failed read or a line lacking any of the four
// fields gives a default DriveRuntime, with no nexus and no snapshot, which is how a newly created
// state file starts.
DriveRuntime load_state(int fd)
{
    DriveRuntime rt;
    char text[STATE_TEXT_SIZE] = {0};
    // One byte less than the buffer is read, so the zeroed last byte terminates the text for
    // sscanf.
    ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
    int snapshot = 0;
    unsigned long long size = 0;
    unsigned reads = 0;
    if (n > 0 && sscanf(text, "nexus=%d snapshot=%d size=%llu reads=%u", &rt.nexus, &snapshot, &size, &reads) == 4) {
        rt.snapshot = snapshot != 0;
        rt.size = size;
        rt.reads = reads;
    } else {
        // sscanf may already have stored nexus before failing on a later field, so the partial
        // result is discarded.
        rt = DriveRuntime{};
    }
    return rt;
}

// Example: the default state prints as "nexus=-1 snapshot=0 size=0 reads=0", 34 characters; bytes
// 34 to 62 become spaces, byte 63 the newline, and all 64 bytes go to offset 0.
void save_state(int fd, const DriveRuntime &rt)
{
    char text[STATE_RECORD_SIZE + 1];
    int n = snprintf(text, sizeof(text), "nexus=%d snapshot=%d size=%llu reads=%u", rt.nexus, rt.snapshot ? 1 : 0,
                     (unsigned long long)rt.size, rt.reads);
    // The text must leave byte 63 for the newline, so a line of 64 or more characters, or a
    // truncated one, throws instead of being written.
    if (n < 0 || (size_t)n >= STATE_RECORD_SIZE)
        throw std::runtime_error("drive state does not fit its record");
    memset(text + n, ' ', STATE_RECORD_SIZE - 1 - (size_t)n);
    text[STATE_RECORD_SIZE - 1] = '\n';
    if (pwrite(fd, text, STATE_RECORD_SIZE, 0) != (ssize_t)STATE_RECORD_SIZE)
        throw std::runtime_error(std::string("cannot save drive state: ") + strerror(errno));
}

// A drive held for one command: this process's other threads wait on the handle's mutex, other
// processes on the state file's lock. The state and trace are read and written under it.
class HeldDrive {
public:
    // threads_ is a member, so the mutex is taken in the initializer list before the body takes
    // flock; flock alone would not keep this process's threads apart, since they share state_fd
    // and so share its lock.
    explicit HeldDrive(DriveHandle &h) : h_(h), threads_(h.threads) { lock_exclusive(h.state_fd); }
    // The body unlocks the file before threads_ is destroyed, releasing in the reverse order of
    // taking.
    ~HeldDrive() { flock(h_.state_fd, LOCK_UN); }
    HeldDrive(const HeldDrive &) = delete;
    HeldDrive &operator=(const HeldDrive &) = delete;

private:
    DriveHandle &h_;
    std::lock_guard<std::mutex> threads_;
};
}  // namespace

// Opens its own handle rather than a cached one and overwrites the record with defaults under the
// lock, dropping any nexus and snapshot.
void reset_runtime(const std::string &sim_dir, uint64_t wwn)
{
    DriveHandle h(sim_dir, wwn);
    HeldDrive held(h);
    save_state(h.state_fd, DriveRuntime{});
}

// With a history file, the size is that file's current size, or 0 when it cannot be stat'ed;
// otherwise the description's fixed history length is used.
static uint64_t history_size(const DriveDesc &d)
{
    if (!d.history_file.empty()) {
        struct stat st;
        return stat(d.history_file.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
    }
    return d.history;
}

// History bytes come from the cached generated block keyed by the seed, or by the WWN when the
// seed is 0, or else from the history file.
static void read_history(DriveFiles &files, const DriveDesc &d, uint64_t offset, uint8_t *out, uint32_t len)
{
    if (d.history_file.empty()) {
        files.history(d.seed ? d.seed : d.wwn)->fill(offset, out, len);
        return;
    }
    // Zeroed first, so a missing file or a read shorter than len leaves zeros in the rest.
    memset(out, 0, len);
    int fd = open(d.history_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t n = pread(fd, out, len, (off_t)offset);
    (void)n;
    close(fd);
}

// Error-history directory: header, then one 8-byte entry per data buffer.
static uint32_t history_directory(const DriveRuntime &rt, uint8_t *buf, uint32_t alloc)
{
    // A 32-byte header and one 8-byte entry at byte 32, whose last four bytes hold the snapshot
    // length big-endian: 0 without a snapshot, capped at UINT32_MAX. Example: a 70000-byte
    // snapshot (11170h) gives bytes 36..39 = 00 01 11 70. Only min(alloc, 40) bytes are copied and
    // counted.
    uint8_t dir[40] = {0};
    memcpy(dir, "VSIMDRV ", 8);  // T10 vendor identification
    dir[8] = 0x01;               // version
    dir[9] = (uint8_t)((0x1 << 3) | (0x2 << 1) | 0x1);  // EHS_RETRIEVED, EHS_SOURCE, CLR_SUP
    dir[30] = 0;
    dir[31] = 8;                 // directory length: one entry
    dir[32] = HISTORY_DATA_BUFFER;
    dir[33] = 0x00;              // buffer format
    dir[34] = 0x01;              // buffer source
    uint32_t avail = rt.snapshot ? (uint32_t)std::min<uint64_t>(rt.size, UINT32_MAX) : 0;
    dir[36] = (uint8_t)(avail >> 24);
    dir[37] = (uint8_t)(avail >> 16);
    dir[38] = (uint8_t)(avail >> 8);
    dir[39] = (uint8_t)avail;
    uint32_t n = std::min<uint32_t>(alloc, sizeof(dir));
    memcpy(buf, dir, n);
    return n;
}

// Answers only error-history READ BUFFER. It updates rt, which run_drive_command saves afterwards
// even when the command is refused. Buffer IDs 00h-03h return the directory, FEh and FFh release,
// and only HISTORY_DATA_BUFFER returns data.
static ScsiOutcome read_buffer(DriveFiles &files, const DriveDesc &d, int node, const uint8_t *cdb, uint8_t *buf, uint32_t buflen,
                               DriveRuntime &rt)
{
    uint8_t mode = cdb[1] & 0x1F;
    uint8_t id = cdb[2];
    uint32_t offset = be24(cdb + 3);
    // Capping at buflen keeps every answer inside the host buffer.
    uint32_t alloc = std::min(be24(cdb + 6), buflen);
    if (mode != MODE_ERROR_HISTORY)
        return illegal(0x24, 0x00);
    // Checked before the buffer ID, so while another node holds the nexus, this node is refused
    // even the directory and release IDs.
    if (rt.nexus >= 0 && rt.nexus != node)
        return illegal(0x00, 0x16);  // another I_T nexus holds the error history
    if (id <= 0x03) {
        if (offset != 0)
            return illegal(0x24, 0x00);
        // IDs 01h and 03h take a new snapshot sized at this moment and restart the read count.
        if (id == 0x01 || id == 0x03) {
            rt.snapshot = true;
            rt.size = history_size(d);
            rt.reads = 0;
        }
        // After the check above the nexus is free or already this node's, so either way this node
        // holds it afterwards.
        if (id == 0x02 || id == 0x03 || rt.nexus < 0)
            rt.nexus = node;
        return good(history_directory(rt, buf, alloc));
    }
    // FEh releases the nexus and keeps the snapshot; FFh also discards the snapshot.
    if (id == 0xFE || id == 0xFF) {
        rt.nexus = -1;
        if (id == 0xFF) {
            rt.snapshot = false;
            rt.size = 0;
            rt.reads = 0;
        }
        return good(0);
    }
    if (id < 0x10 || id > 0xEF || id != HISTORY_DATA_BUFFER)
        return illegal(0x24, 0x00);
    // Data reads need a snapshot and this node as nexus holder; a free nexus is refused here too.
    if (!rt.snapshot || rt.nexus != node)
        return illegal(0x2C, 0x00);  // command sequence error
    // Counted before the alignment and range checks, so refused reads of this buffer count as
    // well.
    rt.reads++;
    if (offset % 4 != 0)
        return illegal(0x24, 0x00);
    // Reading at or past the snapshot's end either fails or returns zero bytes, as the
    // description's end setting chooses.
    if (offset >= rt.size) {
        if (d.end == EndOfHistory::Error)
            return illegal(0x24, 0x00);
        return good(0);
    }
    // Example: size 1000, offset 996 and alloc 64 transfer 4 bytes.
    uint32_t n = (uint32_t)std::min<uint64_t>(alloc, rt.size - offset);
    read_history(files, d, offset, buf, n);
    return good(n);
}

// Parameters of an Application Client page, by parameter code.
static std::map<uint16_t, std::vector<uint8_t>> page_params(const std::string &page)
{
    // Walks parameters from byte 4, each a 4-byte header whose last byte is the length of the data
    // after it. A truncated parameter ends the walk, a repeated code keeps its last copy, and an
    // empty page yields none.
    std::map<uint16_t, std::vector<uint8_t>> params;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(page.data());
    size_t pos = 4;
    while (page.size() >= 4 && pos + 4 <= page.size()) {
        size_t plen = 4 + (size_t)p[pos + 3];
        if (pos + plen > page.size())
            break;
        // Each entry keeps its whole parameter, header included, so the map can be joined back
        // into a page in code order.
        params[be16(p + pos)] = std::vector<uint8_t>(p + pos, p + pos + plen);
        pos += plen;
    }
    return params;
}

// Checks the CDB and the whole parameter list before touching any file. Then it merges the new
// parameters into acl_page.bin and keeps the list as received in acl_last.bin, so any refusal
// leaves both files unchanged.
static ScsiOutcome log_select(const std::string &sim_dir, const DriveDesc &d, const uint8_t *cdb, const uint8_t *buf,
                              uint32_t buflen)
{
    bool sp = cdb[1] & 0x01;
    bool pcr = cdb[1] & 0x02;
    uint8_t pc = cdb[2] >> 6;
    uint8_t page_code = cdb[2] & 0x3F;
    uint8_t subpage = cdb[3];
    uint16_t len = be16(cdb + 7);
    (void)sp;
    if ((cdb[1] & 0xFC) != 0 || cdb[4] || cdb[5] || cdb[6])
        return illegal(0x24, 0x00);
    // A zero-length list succeeds before the page checks and changes nothing.
    if (len == 0)
        return good(0);
    if (pcr || pc != 0x1 || page_code != 0 || subpage != 0)
        return illegal(0x24, 0x00);
    // A list longer than the host buffer is a transport failure with text, not a check condition.
    if (len > buflen) {
        ScsiOutcome o;
        o.status = TE_INVAL;
        o.text = "parameter list length is longer than the data buffer";
        return o;
    }
    if (len < 4)
        return illegal(0x1A, 0x00);
    if ((buf[0] & 0x3F) != ACL_PAGE || (buf[0] & 0x40) || buf[1] != 0)
        return illegal(0x26, 0x00);
    // The page length must cover the list exactly: with two 0FCh-byte parameters, bytes 2-3 must
    // read 0200h and len must be 516.
    if ((uint32_t)be16(buf + 2) + 4 != len)
        return illegal(0x1A, 0x00);
    int last_code = -1;
    for (uint32_t pos = 4; pos < len;) {
        if (pos + 4 > len)
            return illegal(0x1A, 0x00);
        uint16_t code = be16(buf + pos);
        uint8_t control = buf[pos + 2];
        uint8_t plen = buf[pos + 3];
        // Codes must rise strictly, each parameter must be 0FCh bytes with both low control bits
        // set, and no code may exceed acl_max; last_code starting at -1 lets code 0 come first.
        if ((int)code <= last_code || plen != 0xFC || (control & 0x03) != 0x03 || code > d.acl_max)
            return illegal(0x26, 0x00);
        if (pos + 4 + plen > len)
            return illegal(0x1A, 0x00);
        last_code = code;
        pos += 4 + plen;
    }
    // Saved parameters replace those of the same code; the others stay as they were.
    std::string dir = drive_dir(sim_dir, d.wwn);
    std::string list(reinterpret_cast<const char *>(buf), len);
    auto params = page_params(read_file_if_exists(dir + "/acl_page.bin"));
    for (auto &[code, bytes] : page_params(list))
        params[code] = bytes;
    // Rebuilt in ascending code order from the map, with the page code in byte 0 and the body
    // length big-endian in bytes 2-3.
    std::string page(4, '\0');
    for (auto &[code, bytes] : params)
        page.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    page[0] = (char)ACL_PAGE;
    page[2] = (char)(((page.size() - 4) >> 8) & 0xFF);
    page[3] = (char)((page.size() - 4) & 0xFF);
    // The merged page is written before the raw list.
    write_file_atomic(dir + "/acl_page.bin", page);
    write_file_atomic(dir + "/acl_last.bin", list);
    return good(len);
}

// The result column of a trace line: GOOD, the sense key and codes in hex for a check condition,
// or else the numeric status.
static std::string outcome_text(const ScsiOutcome &o)
{
    char buf[160];
    if (o.status == TE_PASS)
        snprintf(buf, sizeof(buf), "GOOD");
    else if (o.status == TE_CHKCOND)
        snprintf(buf, sizeof(buf), "CHECK %02X/%02X/%02X", o.key, o.asc, o.ascq);
    else
        snprintf(buf, sizeof(buf), "FAIL status=%d", o.status);
    return buf;
}

// One trace line, in one write: appends of other processes never split it.
static void trace_command(int trace_fd, int io_node, const uint8_t *cdb, uint32_t buflen, const ScsiOutcome &o)
{
    char line[256];
    int n = snprintf(line, sizeof(line), "node=%d cdb=", io_node);
    // The first TRACED_CDB_BYTES bytes are always traced, so cdb must hold at least that many.
    for (int i = 0; i < TRACED_CDB_BYTES; i++)
        n += snprintf(line + n, sizeof(line) - (size_t)n, "%02X", cdb[i]);
    n += snprintf(line + n, sizeof(line) - (size_t)n, " buflen=%u xfer=%u result=%s\n", buflen, o.xfer,
                  outcome_text(o).c_str());
    // A line that did not fit is cut to the buffer and loses its newline.
    if (n >= (int)sizeof(line))
        n = (int)sizeof(line) - 1;
    // A partial write resumes where it stopped and EINTR retries; a zero or failed write throws.
    for (ssize_t done = 0; done < n;) {
        ssize_t w = write(trace_fd, line + done, (size_t)(n - done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            throw std::runtime_error(std::string("cannot write drive trace: ") + strerror(errno));
        done += w;
    }
}

void record_answered_command(DriveFiles &files, const std::string &sim_dir, uint64_t wwn, int io_node,
                             const uint8_t *cdb, uint32_t buflen, const ScsiOutcome &o)
{
    // The cached handle, opened again if the drive's directory was cleared.
    auto h = files.open(sim_dir, wwn);
    HeldDrive held(*h);  // in order with the commands the drive runs
    trace_command(h->trace_fd, io_node, cdb, buflen, o);
}

ScsiOutcome run_drive_command(DriveFiles &files, const std::string &sim_dir, const DriveDesc &d, int io_node,
                              const uint8_t *cdb, uint8_t *buf, uint32_t buflen)
{
    ScsiOutcome o;
    auto h = files.open(sim_dir, d.wwn);
    HeldDrive held(*h);
    // Loaded once per command under the hold, so the handler sees the state left by the previous
    // command from any node.
    DriveRuntime rt = load_state(h->state_fd);
    // LOG SELECT and LOG SENSE read and write the page files while the hold is taken, so other
    // processes do not interleave with them.
    if (cdb[0] == OP_READ_BUFFER)
        o = read_buffer(files, d, io_node, cdb, buf, buflen, rt);
    else if (cdb[0] == OP_LOG_SELECT)
        o = log_select(sim_dir, d, cdb, buf, buflen);
    else if (cdb[0] == OP_LOG_SENSE)
        o = log_sense(read_file_if_exists(drive_dir(sim_dir, d.wwn) + "/acl_page.bin"), cdb, buf, buflen);
    else if (cdb[0] == OP_INQUIRY)
        o = inquiry(d, cdb, buf, buflen);
    else
        o = illegal(0x20, 0x00);  // invalid command operation code
    // Saved after every command, refused or not and whatever its opcode, even when rt is
    // unchanged.
    save_state(h->state_fd, rt);
    // Traced under the drive's lock, so the trace is in the order the drive ran the commands.
    trace_command(h->trace_fd, io_node, cdb, buflen, o);
    return o;
}

}  // namespace vlk::sim
