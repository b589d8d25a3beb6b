/*
 * Builds the collection status of every drive by joining several sources. These are the node
 * table's published daemon cycles, the failure table, the disk-show answer, the "wuxo" collection
 * records keyed by WWN, and the latest whole dump of each drive in this node's dump directory.
 * collect_status reads them in a fixed order, gives each drive a cycle and a Collection state
 * through drive_cycle and judge, and counts eligible drives into the summary before sorting.
 * find_drives looks drives up in a finished status, and collection_text and collection_from_text
 * map states to words and back. An unreadable table or a failed disk-show throws, while a missing
 * identity or dump directory is left empty.
 */
#include "drive_status.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <tuple>

#include "collect/dumpfile.h"
#include "core/mcall_request.h"
#include "core/settings.h"
#include "record/prtable.h"
#include "record/status_tables.h"
#include "vlk_sys.h"
#include "vlk_docdb.h"
#include "vlk_mcall.h"
#include "vlk_cxx.h"
#include "vlk_pr.h"

namespace wuxoctl {

const char *collection_text(Collection c)
{
    switch (c) {
    case Collection::Failing:
        return "failing";
    case Collection::Overdue:
        return "overdue";
    case Collection::Never:
        return "never";
    case Collection::Waiting:
        return "waiting";
    case Collection::Pulled:
        return "pulled";
    case Collection::Ineligible:
        return "ineligible";
    case Collection::Invalid:
        return "invalid";
    }
    return "?";
}

// Tries every state in enum order against collection_text, so the two functions are inverses and
// "?" never parses. On no match, *c is left untouched.
bool collection_from_text(const std::string &text, Collection *c)
{
    for (Collection k : {Collection::Failing, Collection::Overdue, Collection::Never, Collection::Waiting,
                         Collection::Pulled, Collection::Ineligible, Collection::Invalid}) {
        if (text == collection_text(k)) {
            *c = k;
            return true;
        }
    }
    return false;
}

namespace {

const double DEFAULT_CYCLE = 2419200.0;  // the daemon's default: 28 days

// Fixed-size character fields may lack a terminator, so strnlen stops at the field size.
std::string field(const char *text, size_t size) { return std::string(text, strnlen(text, size)); }

// The disk-show answer for every drive.
std::vector<disk_t> show_drives()
{
    // The answer is copied into a vector so the request can be freed before returning. On failure,
    // the error text is copied out first for the same reason.
    auto *req = static_cast<pdscmd_t *>(mcall_alloc(MCPD_SHOW, sizeof(pdscmd_t)));
    if (!req)
        throw std::runtime_error("disk-show request allocation failed");
    pdspec_all(&req->pscmd_spec);
    if (vlkcall(&req) != 0) {
        std::string why = req->mc.mc_ertxt;
        mcall_free(req);
        throw std::runtime_error("disk-show failed: " + why);
    }
    std::vector<disk_t> drives(req->pscmd_disks, req->pscmd_disks + req->pscmd_count);
    mcall_free(req);
    return drives;
}

// Turns a failed table scan into an exception that names the table and the code.
void scan(const char *table, table_entry_fn fn, void *arg)
{
    int rc = scan_table(table, fn, arg);
    if (rc != PR_SUCCESS)
        throw std::runtime_error(std::string("repository table ") + table + " could not be read: code " +
                                 std::to_string(rc));
}

void read_record(const char *key, int keylen, const void *value, vlk_u32 len, void *arg)
{
    auto *records = static_cast<std::map<std::string, log_rec_t> *>(arg);
    log_rec_t rec;
    if (len != sizeof(rec))
        return;  // not a collection record: taken as none, as the daemon takes it
    memcpy(&rec, value, sizeof(rec));
    (*records)[std::string(key, (size_t)keylen)] = rec;
}

// The collection records of the drives: the whole table in one read (nothing is created), each
// drive's found by its WWN key.
void read_records(std::vector<DriveStatus> &drives)
{
    std::map<std::string, log_rec_t> records;
    scan("wuxo", read_record, &records);
    for (DriveStatus &d : drives) {
        char key[20];
        // Keys are the WWN as 16 uppercase hexadecimal digits, zero-padded; for example, WWN
        // 0x502000A001000021 is looked up as "502000A001000021".
        snprintf(key, sizeof(key), "%016llX", (unsigned long long)d.wwn);
        auto found = records.find(key);
        if (found == records.end())
            continue;
        const log_rec_t &rec = found->second;
        d.has_record = true;
        // Both halves of the record are kept. The later time, with its node, becomes latest_pull.
        // A half whose node is the drive's primary or secondary node sets that path's time only
        // while the time is still 0.
        for (int i = 0; i < 2; i++) {
            d.record_node[i] = rec.node[i];
            d.record_time[i] = rec.time[i];
            if (rec.time[i] > d.latest_pull) {
                d.latest_pull = rec.time[i];
                d.latest_node = rec.node[i];
            }
            if (rec.node[i] == d.primary.node && d.primary.time == 0)
                d.primary.time = rec.time[i];
            if (rec.node[i] == d.secondary.node && d.secondary.time == 0)
                d.secondary.time = rec.time[i];
        }
    }
}

// The system's identity from the system manager; left empty when it cannot be asked.
void read_identity(SystemStatus &s)
{
    mc_request<sysinfo_t> req(MC_SYSINFO);
    if (!req || vlkcall(req.addr()) != 0)
        return;
    s.system_name = field(req->si_sysname, sizeof(req->si_sysname));
    s.system_serial = field(req->si_sernum, sizeof(req->si_sernum));
    s.system_id = req->si_sysid;
}

// Accepts only keys of 1 to 3 decimal digits whose values have the size of node_rec_t, and drops
// records whose cycle is below 1. The test is written as !(>= 1.0), so a NaN cycle is dropped too.
void read_daemon(const char *key, int keylen, const void *value, vlk_u32 len, void *arg)
{
    auto *daemons = static_cast<std::map<int, NodeDaemon> *>(arg);
    node_rec_t rec;
    std::string k(key, (size_t)keylen);
    if (len != sizeof(rec) || k.empty() || k.find_first_not_of("0123456789") != std::string::npos || k.size() > 3)
        return;
    memcpy(&rec, value, sizeof(rec));
    if (!(rec.n_cycle >= 1.0))
        return;
    (*daemons)[std::stoi(k)] = NodeDaemon{rec.n_cycle, rec.n_started, field(rec.n_version, sizeof(rec.n_version))};
}

// Groups failures by the WWN parsed from the key, together with the node and the operation. Keys
// that do not parse, and values of the wrong size, are skipped.
void read_failure(const char *key, int keylen, const void *value, vlk_u32 len, void *arg)
{
    auto *failures = static_cast<std::map<uint64_t, std::vector<Failure>> *>(arg);
    vlk_u64 wwn;
    int node, op;
    fail_rec_t rec;
    if (len != sizeof(rec) || !parse_failure_key(key, keylen, &wwn, &node, &op))
        return;
    memcpy(&rec, value, sizeof(rec));
    if (rec.f_time == 0)
        return;  // cleared by a success
    (*failures)[wwn].push_back(Failure{node, failure_op_name((vlk_u32)op), rec.f_time,
                                       failure_reason_name(rec.f_reason), field(rec.f_text, sizeof(rec.f_text))});
}

// The cycle a drive is judged by: the given one, else its primary node's, else this node's, else
// any node's, else the daemon's default.
double drive_cycle(const SystemStatus &s, const DriveStatus &d)
{
    if (s.cycle_source == CycleSource::Given)
        return s.cycle;
    if (auto it = s.daemons.find(d.primary.node); it != s.daemons.end())
        return it->second.cycle;
    return s.cycle;
}

// States are tested in a fixed priority: invalid, then ineligible, then any kept failure, then
// never pulled, then the age of the latest pull. A drive pulled exactly one cycle ago still counts
// as Pulled.
Collection judge(const SystemStatus &s, const DriveStatus &d)
{
    if (!d.valid)
        return Collection::Invalid;
    if (d.eligibility != WUXO_ELIGIBLE)
        return Collection::Ineligible;
    if (!d.failures.empty())
        return Collection::Failing;
    if (d.latest_pull == 0) {
        // Its primary node's daemon gives every drive a slot within its first cycle.
        auto it = s.daemons.find(d.primary.node);
        // Waiting needs a published daemon for the primary node that started no more than the
        // drive's cycle ago. Otherwise, including when that node publishes no daemon, the drive is
        // Never.
        bool first_cycle = it != s.daemons.end() && difftime(s.now, it->second.started) <= d.cycle;
        return first_cycle ? Collection::Waiting : Collection::Never;
    }
    return difftime(s.now, d.latest_pull) > d.cycle ? Collection::Overdue : Collection::Pulled;
}

struct DumpFile {
    std::string name;
    int64_t size;
};

// This node's dumps by the part of their name that names the drive, the latest of each: the
// time at the end of the name sorts as text. Temporary files of pulls in progress, and what
// failed pulls kept, are left out: neither is a whole dump.
std::map<std::string, DumpFile> latest_dumps(const std::string &dir)
{
    std::map<std::string, DumpFile> out;
    DIR *dp = opendir(dir.c_str());
    if (!dp)
        return out;
    auto ends_with = [](const std::string &name, const char *suffix) {
        size_t n = strlen(suffix);
        return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
    };
    while (struct dirent *de = readdir(dp)) {
        std::string name = de->d_name;
        if (ends_with(name, DUMP_TEMP_SUFFIX) || ends_with(name, DUMP_PARTIAL_SUFFIX))
            continue;
        size_t udu = name.find("_UDU_");
        // The time stamp "date_time_zone" holds two separators: the key ends before the third last.
        size_t end = name.size();
        // For a name like "A_UDU_S1_M1_D_T_Z", the three passes stop at the underscores before Z,
        // T and D, so the key is "_UDU_S1_M1_", trailing underscore included. Names without
        // "_UDU_", or with it inside the time stamp, are skipped.
        for (int i = 0; i < 3 && end != std::string::npos && end > 0; i++)
            end = name.rfind('_', end - 1);
        if (udu == std::string::npos || end == std::string::npos || end <= udu)
            continue;
        std::string key = name.substr(udu, end + 1 - udu);
        struct stat st;
        // dir is joined to the name with nothing between them, so it must end in a separator.
        // Entries that are not regular files, such as . and .., fail S_ISREG.
        if (stat((dir + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        auto it = out.find(key);
        // Names sharing a key differ only in their trailing time stamp, so the greater name as
        // text is the later dump.
        if (it == out.end() || it->second.name < name)
            out[key] = DumpFile{name, (int64_t)st.st_size};
    }
    closedir(dp);
    return out;
}

}  // namespace

// The order of steps matters. Daemons are read before the cycle is chosen. Records are read before
// failures are filtered, because the filter compares with latest_pull. Each drive's cycle is set
// before it is judged. A given_cycle above 0 overrides every published cycle.
SystemStatus collect_status(double given_cycle, time_t now)
{
    SystemStatus s;
    s.now = now;
    s.node = vlk_this_node();
    s.dump_dir = logdump_dir();
    read_identity(s);
    scan(NODE_TABLE_NAME, read_daemon, &s.daemons);
    if (given_cycle > 0) {
        s.cycle = given_cycle;
        s.cycle_source = CycleSource::Given;
    } else if (!s.daemons.empty()) {
        auto it = s.daemons.find(s.node);
        s.cycle = (it != s.daemons.end() ? it : s.daemons.begin())->second.cycle;
        s.cycle_source = CycleSource::Published;
    } else {
        s.cycle = DEFAULT_CYCLE;
        s.cycle_source = CycleSource::Assumed;
    }
    std::map<uint64_t, std::vector<Failure>> failures;
    scan(FAILURE_TABLE_NAME, read_failure, &failures);
    std::vector<disk_t> disks = show_drives();
    for (const disk_t &pd : disks) {
        DriveStatus d;
        d.wwn = pd.d_wwn;
        d.serial = field(pd.d_serial_num, sizeof(pd.d_serial_num));
        d.vendor = field(pd.d_vendor_id, sizeof(pd.d_vendor_id));
        d.product = field(pd.d_devid, sizeof(pd.d_devid));
        d.firmware = field(pd.d_prod_rev_level, sizeof(pd.d_prod_rev_level));
        d.cage = pd.d_jpos.jp_jbid;
        d.mag = pd.d_jpos.jp_sled;
        d.slot = pd.d_jpos.jp_disk;
        d.primary.node = disk_primarynode(&pd);
        d.secondary.node = disk_secondarynode(&pd);
        d.valid = disk_valid(&pd);
        // Eligibility is asked only of valid drives; invalid drives are judged Invalid before
        // eligibility is looked at.
        if (d.valid)
            d.eligibility = disk_wuxo_eligibility(&pd);
        s.drives.push_back(d);
    }
    read_records(s.drives);

    auto dumps = latest_dumps(s.dump_dir);
    // s.drives and disks share an index here because drives were appended in disk order and are
    // sorted only after this loop. Sorting earlier would pair each drive with another drive's dump
    // key.
    for (size_t i = 0; i < s.drives.size(); i++) {
        DriveStatus &d = s.drives[i];
        char key[DUMP_KEY_SIZE];
        get_dump_drive_key(disks[i].d_serial_num, disks[i].d_devid, key, sizeof(key));
        if (auto it = dumps.find(key); it != dumps.end()) {
            d.dump = it->second.name;
            d.dump_size = it->second.size;
        }
        // A failed pull that another pull has since made up for is no longer the drive's trouble.
        if (auto it = failures.find(d.wwn); it != failures.end()) {
            // Failures of other operations are always kept. A pull failure at the same time as the
            // latest pull is also kept. The kept failures are listed newest first.
            for (const Failure &f : it->second)
                if (f.operation != "pull" || f.time >= d.latest_pull)
                    d.failures.push_back(f);
            std::sort(d.failures.begin(), d.failures.end(),
                      [](const Failure &a, const Failure &b) { return a.time > b.time; });
        }
        d.cycle = drive_cycle(s, d);
        d.collection = judge(s, d);

        Summary &m = s.summary;
        m.drives++;
        // Only eligible drives count beyond the total. within_cycle counts drives pulled no more
        // than one cycle ago whatever their state, so a failing drive can count there too.
        if (d.eligible()) {
            m.eligible++;
            m.within_cycle += d.latest_pull != 0 && difftime(now, d.latest_pull) <= d.cycle;
            m.failing += d.collection == Collection::Failing;
            m.overdue += d.collection == Collection::Overdue;
            m.never += d.collection == Collection::Never;
            m.waiting += d.collection == Collection::Waiting;
            m.pulled += d.collection == Collection::Pulled;
        }
    }
    // Drives are ordered by state in enum order (Failing first), then by cage, mag, slot and WWN.
    std::stable_sort(s.drives.begin(), s.drives.end(), [](const DriveStatus &a, const DriveStatus &b) {
        return std::tie(a.collection, a.cage, a.mag, a.slot, a.wwn) < std::tie(b.collection, b.cage, b.mag, b.slot, b.wwn);
    });
    return s;
}

namespace {

// A WWN as an operator may type it: 1 to 16 hexadecimal digits, with or without 0x.
bool parse_wwn(std::string word, uint64_t *wwn)
{
    // A bare "0x" is not stripped and then fails the digit check. Both "0x1f" and "1F" give 0x1F.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X'))
        word = word.substr(2);
    if (word.empty() || word.size() > 16 || word.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    *wwn = std::stoull(word, nullptr, 16);
    return true;
}

bool parse_position(const std::string &word, unsigned *cage, unsigned *mag, unsigned *slot)
{
    // The trailing %c makes sscanf return 4 when anything follows the third number. The character
    // check rejects signs and spaces that %u would accept. "1/0/3" matches, while "1/0/3x" and "1/
    // 0/3" do not.
    char rest;
    return sscanf(word.c_str(), "%u/%u/%u%c", cage, mag, slot, &rest) == 3 &&
           word.find_first_not_of("0123456789/") == std::string::npos;
}

}  // namespace

// Returns the indices into s.drives of every drive whose WWN, serial or cage/mag/slot position
// matches word, in the status's sorted order. Each index appears once, even when the word matches
// a drive by more than one rule. An empty result means no drive matched.
std::vector<size_t> find_drives(const SystemStatus &s, const std::string &word)
{
    uint64_t wwn = 0;
    unsigned cage = 0, mag = 0, slot = 0;
    bool by_wwn = parse_wwn(word, &wwn);
    bool by_position = parse_position(word, &cage, &mag, &slot);
    std::vector<size_t> found;
    for (size_t i = 0; i < s.drives.size(); i++) {
        const DriveStatus &d = s.drives[i];
        if ((by_wwn && d.wwn == wwn) || d.serial == word ||
            (by_position && d.cage == cage && d.mag == mag && d.slot == slot))
            found.push_back(i);
    }
    return found;
}

}  // namespace wuxoctl
