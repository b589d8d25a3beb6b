/*
 * Builds a throwaway simulated system for one benchmark. The constructor creates a fresh temporary
 * directory, writes the system description and an empty faults file into it, points the
 * environment at it, and resets the platform so later platform calls reach it. The destructor
 * resets the platform again and deletes the directory. QuietStdout redirects file descriptor 1 for
 * its lifetime. platform_only_stamps repeats a stamp's platform calls for each drive.
 */
#include "bench_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "platform.h"
#include "core/settings.h"
#include "sim/file_util.h"
#include "collect/pull.h"
#include "vlk_cxx.h"

namespace wuxo_bench {

BenchSystem::BenchSystem(int drives, uint64_t history)
{
    // mkdtemp fills in the six X's of this writable array and creates the directory.
    char tmpl[] = "/tmp/wuxo-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    vlk::sim::make_dirs(dir + "/run");
    vlk::sim::make_dirs(dir + "/root/common/tmp/wuxo");
    sys.system.serial = "BENCH0001";
    sys.nodes = {0, 1};
    sys.cages = {vlk::sim::CageDesc{0, "4.08", "4.08", ""}};
    for (int i = 0; i < drives; i++) {
        vlk::sim::DriveDesc d;
        // Drive i gets the base WWN plus i, id i and serial "B" plus i, so drive 3 ends in 03 with
        // serial B3.
        d.wwn = 0x502000A000000000ull + (uint64_t)i;
        d.id = (uint32_t)i;
        d.vendor = "VSIMDRV";
        d.product = "VX1000SAS12G0A01";
        d.fw = "KB03";
        d.serial = "B" + std::to_string(i);
        d.primary = 0;
        d.secondary = 1;
        d.history = history;
        sys.drives.push_back(d);
    }
    vlk::sim::write_file_atomic(dir + "/system.conf", sys.render());
    vlk::sim::write_file_atomic(dir + "/faults.conf", "");
    // The variables must be set before reset_platform, so that the rebuilt platform reads this
    // directory.
    setenv("VLK_SIM_DIR", dir.c_str(), 1);
    setenv("VLK_NODE", "0", 1);
    setenv("VLK_ROOT", (dir + "/root").c_str(), 1);
    vlk::reset_platform();
    mynode = 0;
    snprintf(sys_sn, sizeof(sys_sn), "BENCH0001");
}

BenchSystem::~BenchSystem()
{
    // The reset comes before the removal, so the platform stops using the directory first.
    vlk::reset_platform();
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir.c_str());
}

QuietStdout::QuietStdout()
{
    fflush(stdout);
    // The saved descriptor is what the destructor puts back on 1.
    saved = dup(1);
    const char *log = getenv("WUXO_BENCH_LOG");
    // Opened for appending, so several runs add to one log.
    int out = open(log ? log : "/dev/null", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    dup2(out, 1);
    // After dup2, descriptor 1 alone refers to the file.
    close(out);
}

QuietStdout::~QuietStdout()
{
    // Output buffered while quiet is flushed into the log before the terminal comes back.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
}

void platform_only_stamps(std::vector<disk_t> &pds, docdb_t *dc)
{
    std::vector<uint8_t> page(260, 0);
    page[0] = 0x0F;
    page[2] = 1;
    page[3] = 0;
    page[4] = 0x10;
    page[6] = 0x83;
    page[7] = 0xFC;
    const uint8_t cdb[10] = {0x4C, 0x01, 0x40, 0, 0, 0, 0, 0x01, 0x04, 0};
    for (disk_t &pd : pds) {
        // Each buffer is allocated and freed per drive, so the per-drive cost includes the
        // allocation.
        auto *si = static_cast<sysinfo_t *>(mcall_alloc(MC_SYSINFO, sizeof(sysinfo_t)));
        vlkcall(&si);
        mcall_free(si);
        auto *jb = static_cast<showjbod_t *>(mcall_alloc(MCJB_SHOW, sizeof(showjbod_t)));
        vlkmcall(&jb);
        mcall_free(jb);
        auto *sv = static_cast<sysversion_t *>(mcall_alloc(MC_VERSIONS, sizeof(sysversion_t)));
        vlkcall(&sv);
        mcall_free(sv);
        // dc's buffer must hold at least the 260 bytes copied in below.
        init_cdb(dc, &pd, 260, 30000, buftype_from_cdb(0x4C));
        memcpy(dc->dc_cdb, cdb, sizeof(cdb));
        memcpy(dc->dc_buffer, page.data(), page.size());
        disk_docdb(&pd, dc);
    }
}

}  // namespace wuxo_bench
