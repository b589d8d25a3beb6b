/*
 * Builds a simulated system for a fuzzing process in a new /tmp directory: the run and root
 * subtrees, the rendered description as system.conf, and an empty faults.conf, with environment
 * variables pointing the platform at it. Removal is registered with atexit, and made_dir holds the
 * latest directory made. eligible_drive derives a drive's ID, slot and serial from its WWN and
 * fills in everything else with fixed values.
 */
#include "fuzz_system.h"

#include <ftw.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "sim/file_util.h"

namespace wuxo_fuzz {

using namespace vlk::sim;

namespace {

std::string made_dir;

// With FTW_DEPTH, a directory's entries are visited before the directory itself, so remove()
// always finds it already empty.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// FTW_PHYS removes a symbolic link itself instead of following it; 16 caps the number of
// directories held open during the walk.
void remove_system() { nftw(made_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace

std::string make_system(const SystemDescription &sys)
{
    char tmpl[] = "/tmp/wuxo-fuzz-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    std::string dir = tmpl;
    made_dir = dir;
    // Removal runs at exit, which covers a bounded run but not a crash.
    atexit(remove_system);  // libFuzzer ends a bounded run with exit()
    make_dirs(dir + "/run");
    make_dirs(dir + "/root/common/tmp/wuxo");
    make_dirs(dir + "/root/var/opt/vlk/touchfiles");
    write_file_atomic(dir + "/system.conf", sys.render());
    write_file_atomic(dir + "/faults.conf", "");
    setenv("VLK_SIM_DIR", dir.c_str(), 1);
    setenv("VLK_NODE", "0", 1);
    setenv("VLK_ROOT", (dir + "/root").c_str(), 1);
    unsetenv("VLK_PR_DB");
    return dir;
}

DriveDesc eligible_drive(uint64_t wwn, int primary, int secondary)
{
    DriveDesc d;
    d.wwn = wwn;
    // The ID is the low 12 bits and the slot the low 4 bits: 0x502000A000000A01 gives ID 0xA01
    // (2561) and slot 1.
    d.id = (uint32_t)(wwn & 0xFFF);
    d.mag = 1;
    d.slot = (uint32_t)(wwn & 0xF);
    d.vendor = "VSIMDRV";
    d.product = "VX1000SAS12G0A01";
    d.fw = "KB03";
    // The serial is "SN" followed by the characters of wwn_text from the eleventh on.
    d.serial = "SN" + wwn_text(wwn).substr(10);
    d.primary = primary;
    d.secondary = secondary;
    d.history = 8192;
    return d;
}

}  // namespace wuxo_fuzz
