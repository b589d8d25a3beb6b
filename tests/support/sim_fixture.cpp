/*
 * Gives each simulator test a fresh tree under /tmp, with environment variables pointing at it, a
 * system description written to system.conf and an empty fault list. The daemon's globals and
 * platform state are reset at both ends of a test. Helpers change the description or the fault
 * file, rewriting the file on each call, and read back what the simulated drives and daemon wrote.
 */
#include "sim_fixture.h"

#include <dirent.h>
#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "core/settings.h"
#include "sim/file_util.h"
#include "stamp/acl.h"

namespace wuxo_test {

using namespace vlk::sim;

std::string make_temp_dir(const char *prefix)
{
    // mkdtemp replaces the six Xs in place, so the template is copied into a writable
    // NUL-terminated buffer; "wuxo-sim" gives /tmp/wuxo-sim- followed by six random characters.
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void remove_tree(const std::string &path)
{
    // FTW_DEPTH visits a directory's entries before the directory itself, so remove() finds it
    // empty; FTW_PHYS removes symbolic links instead of following them. Errors are ignored.
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Counts lines, not occurrences: a line holding the needle twice counts once.
int count_lines_containing(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (const auto &l : split_lines(text))
        if (l.find(needle) != std::string::npos)
            n++;
    return n;
}

static void reset_daemon_globals()
{
    log_level = 4;
    cycle = 2419200.0;
    interactive = 0;
    mynode = 0;
    slot_intv = 0;
    snprintf(sys_sn, sizeof(sys_sn), "SYS01");
    acl_evt_handle = nullptr;
    // The table ends at the first row with a null key; each value is freed and set to null, so no
    // value from one test is left for the next.
    for (acl_tbl_entry_t *row = acl_tbl; row->key; row++) {
        free(row->value);
        row->value = nullptr;
    }
}

void SimTest::SetUp()
{
    dir = make_temp_dir("wuxo-sim");
    root = dir + "/root";
    dump_dir = root + "/common/tmp/wuxo/";
    make_dirs(dir + "/run");
    make_dirs(dump_dir);
    make_dirs(root + "/var/opt/vlk/touchfiles");
    // The environment is set before vlk::reset_platform() runs below.
    setenv("VLK_SIM_DIR", dir.c_str(), 1);
    setenv("VLK_NODE", "0", 1);
    setenv("VLK_ROOT", root.c_str(), 1);
    unsetenv("VLK_PR_DB");
    sys = SystemDescription{};
    sys.system.name = "testsys";
    sys.system.id = 4242;
    sys.system.serial = "SYS01";
    sys.system.series = 3;
    sys.system.release = "4.2.1.118";
    sys.nodes = {0, 1};
    sys.cages = {CageDesc{0, "4.08", "4.09", ""}, CageDesc{3, "5.01", "5.02", ""}};
    write_system();
    write_file_atomic(dir + "/faults.conf", "");
    vlk::reset_platform();
    reset_daemon_globals();
    // The clock guard is made last here and deleted first in TearDown, so the virtual clock stays
    // installed only between the two.
    guard_ = new ClockGuard(&clock);
}

void SimTest::TearDown()
{
    delete guard_;
    vlk::reset_platform();
    reset_daemon_globals();
    // A failed test keeps its tree and prints the path, so it can be examined afterwards.
    if (!HasFailure())
        remove_tree(dir);
    else
        fprintf(stderr, "simulated system kept at %s\n", dir.c_str());
}

void SimTest::write_system()
{
    write_file_atomic(dir + "/system.conf", sys.render());
}

// Each drive takes the current drive count as its id and slot, so the first gets 0 and 0. The
// serial is "SN" plus the WWN's low 24 bits as eight decimal digits: WWN 0x5000C50012345678 has
// low bits 0x345678, giving "SN03430008". system.conf is rewritten on every call.
DriveDesc &SimTest::add_drive(uint64_t wwn, int primary, int secondary)
{
    DriveDesc d;
    d.wwn = wwn;
    d.id = (uint32_t)sys.drives.size();
    d.cage = 0;
    d.mag = 1;
    d.slot = (uint32_t)sys.drives.size();
    d.vendor = "VSIMDRV";
    d.product = "VX1000SAS12G0A01";
    d.fw = "KB03";
    char serial[32];
    snprintf(serial, sizeof(serial), "SN%08u", (unsigned)(wwn & 0xFFFFFF));
    d.serial = serial;
    d.primary = primary;
    d.secondary = secondary;
    d.history = 600 * 1024;
    sys.drives.push_back(d);
    write_system();
    return sys.drives.back();
}

// Appends one "fault <fields>" line after any earlier faults.
void SimTest::add_fault(const std::string &fields)
{
    std::string text = read_file_if_exists(dir + "/faults.conf");
    write_file_atomic(dir + "/faults.conf", text + "fault " + fields + "\n");
}

void SimTest::clear_faults()
{
    write_file_atomic(dir + "/faults.conf", "");
    // Besides emptying the list, run/faults.used is removed; a missing file is not an error here.
    unlink((dir + "/run/faults.used").c_str());
}

void SimTest::set_node(int node)
{
    // VLK_NODE, the platform state and mynode are changed together, so they stay in step.
    setenv("VLK_NODE", std::to_string(node).c_str(), 1);
    vlk::reset_platform();
    mynode = node;
}

// A directory that cannot be opened gives an empty list.
std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> out;
    if (DIR *dp = opendir(path.c_str())) {
        while (struct dirent *de = readdir(dp))
            if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
                out.push_back(de->d_name);
        closedir(dp);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> SimTest::dumps() const { return list_dir(dump_dir); }

std::string SimTest::read(const std::string &path) const { return read_file(path); }

std::string SimTest::trace(uint64_t wwn) const
{
    return read_file_if_exists(dir + "/drives/" + wwn_text(wwn) + "/trace");
}

std::vector<std::string> SimTest::trace_lines(uint64_t wwn) const { return split_lines(trace(wwn)); }

std::string expected_history(const DriveDesc &d)
{
    std::string bytes(d.history, '\0');
    // The pattern is seeded with d.seed, or with the WWN when the seed is 0.
    fill_history(d.seed ? d.seed : d.wwn, 0, reinterpret_cast<uint8_t *>(bytes.data()), bytes.size());
    return bytes;
}

}  // namespace wuxo_test
