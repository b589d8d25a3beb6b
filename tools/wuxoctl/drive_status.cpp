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
#include "core/settings.h"
#include "record/prtable.h"
#include "vlk_docdb.h"
#include "vlk_mcall.h"
#include "vlk_cxx.h"
#include "vlk_pr.h"

namespace wuxoctl {

const char *collection_text(Collection c)
{
    switch (c) {
    case Collection::Overdue:
        return "overdue";
    case Collection::Never:
        return "never";
    case Collection::Pulled:
        return "pulled";
    case Collection::Ineligible:
        return "ineligible";
    case Collection::Invalid:
        return "invalid";
    }
    return "?";
}

namespace {

std::string field(const char *text, size_t size) { return std::string(text, strnlen(text, size)); }

// The disk-show answer for every drive.
std::vector<disk_t> show_drives()
{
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

// The collection records of the drives, read in one read-only transaction: nothing is created.
void read_records(std::vector<DriveStatus> &drives)
{
    pr_tableid table;
    pr_transid trans;
    int rc = pr_lookup_table("wuxo", PRFLG_CREATE | PRFLG_REPLICATE, &table);
    if (rc != PR_SUCCESS)
        throw std::runtime_error("repository table lookup failed: code " + std::to_string(rc));
    rc = pr_start_trans_retry(&table, 1, PR_MODE_RO, &trans, 1, 1);
    if (rc != PR_SUCCESS) {
        pr_release_table(table);
        throw std::runtime_error("repository transaction failed: code " + std::to_string(rc));
    }
    for (DriveStatus &d : drives) {
        char key[20];
        snprintf(key, sizeof(key), "%016llX", (unsigned long long)d.wwn);
        int exists = 0;
        log_rec_t rec{};
        vlk_u32 len = sizeof(rec);
        if (pr_key_exists(key, (int)strlen(key), &exists, trans, table) != PR_SUCCESS || exists != 1)
            continue;
        if (pr_read_value(key, (int)strlen(key), &rec, &len, trans, table) != PR_SUCCESS || len != sizeof(rec))
            continue;
        d.has_record = true;
        for (int i = 0; i < 2; i++) {
            d.record_node[i] = rec.node[i];
            d.record_time[i] = rec.time[i];
            d.latest_pull = std::max(d.latest_pull, rec.time[i]);
            if (rec.node[i] == d.primary.node && d.primary.time == 0)
                d.primary.time = rec.time[i];
            if (rec.node[i] == d.secondary.node && d.secondary.time == 0)
                d.secondary.time = rec.time[i];
        }
    }
    pr_abort_trans(trans);
    pr_release_table(table);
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
        for (int i = 0; i < 3 && end != std::string::npos && end > 0; i++)
            end = name.rfind('_', end - 1);
        if (udu == std::string::npos || end == std::string::npos || end <= udu)
            continue;
        std::string key = name.substr(udu, end + 1 - udu);
        struct stat st;
        if (stat((dir + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        auto it = out.find(key);
        if (it == out.end() || it->second.name < name)
            out[key] = DumpFile{name, (int64_t)st.st_size};
    }
    closedir(dp);
    return out;
}

}  // namespace

SystemStatus collect_status(double cycle_seconds, time_t now)
{
    SystemStatus s;
    s.now = now;
    s.cycle = cycle_seconds;
    s.dump_dir = logdump_dir();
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
        if (d.valid)
            d.eligibility = disk_wuxo_eligibility(&pd);
        s.drives.push_back(d);
    }
    read_records(s.drives);

    auto dumps = latest_dumps(s.dump_dir);
    for (size_t i = 0; i < s.drives.size(); i++) {
        DriveStatus &d = s.drives[i];
        char key[DUMP_KEY_SIZE];
        get_dump_drive_key(disks[i].d_serial_num, disks[i].d_devid, key, sizeof(key));
        if (auto it = dumps.find(key); it != dumps.end()) {
            d.dump = it->second.name;
            d.dump_size = it->second.size;
        }
        if (!d.valid)
            d.collection = Collection::Invalid;
        else if (d.eligibility != WUXO_ELIGIBLE)
            d.collection = Collection::Ineligible;
        else if (d.latest_pull == 0)
            d.collection = Collection::Never;
        else if (difftime(now, d.latest_pull) > cycle_seconds)
            d.collection = Collection::Overdue;
        else
            d.collection = Collection::Pulled;

        s.summary.drives++;
        if (d.valid && d.eligibility == WUXO_ELIGIBLE) {
            s.summary.eligible++;
            s.summary.pulled += d.collection == Collection::Pulled;
            s.summary.overdue += d.collection == Collection::Overdue;
            s.summary.never += d.collection == Collection::Never;
        }
    }
    std::stable_sort(s.drives.begin(), s.drives.end(), [](const DriveStatus &a, const DriveStatus &b) {
        return std::tie(a.collection, a.cage, a.mag, a.slot, a.wwn) < std::tie(b.collection, b.cage, b.mag, b.slot, b.wwn);
    });
    return s;
}

}  // namespace wuxoctl
