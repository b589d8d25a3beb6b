/*
 * Parses faults.conf lines into Fault values and hands them out through FaultBook::take. take
 * reloads the file only when it may have changed and filters the faults by operation and by the
 * caller's drive, node and read number. Then, under a file lock shared by every process, it reads
 * the use counts from faults.used, returns the first match with uses left, and writes the counts
 * back.
 */
#include "fault_book.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "../sim/description.h"
#include "../sim/file_util.h"

namespace vlk {

using namespace sim;

Fault parse_fault_line(const KvLine &l)
{
    if (l.kind != "fault")
        throw std::runtime_error("unknown kind \"" + l.kind + "\"");
    Fault f;
    // The line's text is the fault's key in faults.used, so two lines of the same text share one
    // count and an edited line starts counting again.
    f.line = l.text();
    for (const auto &[k, v] : l.fields) {
        if (k == "op") f.op = v;
        else if (k == "wwn") f.wwn = parse_wwn(v);
        else if (k == "node") f.node = (int)parse_i64(v, k);
        else if (k == "nth") f.nth = (uint32_t)parse_u64(v, k);
        else if (k == "times") {
            // "always" leaves times empty, the same as leaving the field out.
            if (v != "always")
                f.times = parse_u64(v, k);
        } else if (k == "code") f.code = (int)parse_i64(v, k);
        else if (k == "xfer") f.xfer = (uint32_t)parse_size(v, k);
        else if (k == "delay") f.delay_ms = (uint32_t)parse_u64(v, k);
        else if (k == "text") f.text = v;
        else if (k == "id") {
        } else if (k == "sense") {
            unsigned key, asc, ascq;
            char extra;
            // The %c catches anything after the third number and makes sscanf return 4, so only
            // exactly three hex fields pass; "3/11/00" gives key 3, asc 0x11, ascq 0.
            if (sscanf(v.c_str(), "%x/%x/%x%c", &key, &asc, &ascq, &extra) != 3 || key > 0xF || asc > 0xFF ||
                ascq > 0xFF)
                throw std::runtime_error("sense: \"" + v + "\" is not KK/AA/QQ in hexadecimal");
            f.sense_key = (uint8_t)key;
            f.asc = (uint8_t)asc;
            f.ascq = (uint8_t)ascq;
        } else
            throw std::runtime_error("fault: unknown field \"" + k + "\"");
    }
    if (f.op.empty())
        throw std::runtime_error("fault: op is missing");
    return f;
}

std::vector<Fault> parse_faults(const std::string &text)
{
    std::vector<Fault> out;
    for (const KvLine &l : parse_kv_text(text)) {
        try {
            out.push_back(parse_fault_line(l));
        } catch (const std::runtime_error &e) {
            // The error is prefixed with the line's number, as parse_kv_text recorded it.
            throw std::runtime_error("faults.conf line " + std::to_string(l.number) + ": " + e.what());
        }
    }
    return out;
}

void FaultBook::reload()
{
    // broken_ forces another attempt after a failed parse even when the watch sees no change.
    if (!broken_ && !watch_.may_have_changed())
        return;
    std::string path = dir_ + "/faults.conf";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        faults_.clear();
        // No file size equals -1, so a file that comes back is always read again.
        size_ = -1;
        return;
    }
    // Same size, inode and modification time count as unchanged, and the file is not parsed again.
    if (st.st_size == size_ && st.st_ino == ino_ && st.st_mtim.tv_sec == mtime_.tv_sec &&
        st.st_mtim.tv_nsec == mtime_.tv_nsec)
        return;
    broken_ = true;  // a bad faults.conf fails every take until it is mended
    // A throw here keeps the earlier faults_ and the earlier size, inode and time, and leaves
    // through take.
    faults_ = parse_faults(read_file(path));
    broken_ = false;
    size_ = st.st_size;
    ino_ = st.st_ino;
    mtime_ = st.st_mtim;
}

std::optional<Fault> FaultBook::take(const std::string &op, std::optional<uint64_t> wwn, int node,
                                     std::optional<uint32_t> nth)
{
    std::lock_guard<std::mutex> g(m_);
    reload();
    std::vector<const Fault *> candidates;
    for (const Fault &f : faults_) {
        if (f.op != op)
            continue;
        // A criterion set in the fault must equal the caller's and one left unset matches any; a
        // fault with wwn or nth set never fires for a caller giving none.
        if (f.wwn && (!wwn || *f.wwn != *wwn))
            continue;
        if (f.node && *f.node != node)
            continue;
        if (f.nth && (!nth || *f.nth != *nth))
            continue;
        candidates.push_back(&f);
    }
    if (candidates.empty())
        return std::nullopt;

    // Uses are shared by every process of the system: count them under one lock.
    FileLock lock(dir_ + "/run/faults.lock");
    std::string used_path = dir_ + "/run/faults.used";
    std::map<std::string, uint64_t> used;
    {
        std::istringstream in(read_file_if_exists(used_path));
        std::string line;
        while (std::getline(in, line)) {
            auto tab = line.find('\t');
            if (tab != std::string::npos)
                used[line.substr(tab + 1)] = strtoull(line.substr(0, tab).c_str(), nullptr, 10);
        }
    }
    // Candidates are tried in file order; one used up is passed over for the next, e.g. with
    // times=2 the third take skips it.
    for (const Fault *f : candidates) {
        uint64_t &n = used[f->line];
        if (f->times && n >= *f->times)
            continue;
        n++;
        // The whole map is written back atomically, one "count<TAB>line" per entry, only when a
        // fault fires.
        std::string out;
        for (const auto &[k, v] : used)
            out += std::to_string(v) + "\t" + k + "\n";
        write_file_atomic(used_path, out);
        return *f;
    }
    return std::nullopt;
}

}  // namespace vlk
