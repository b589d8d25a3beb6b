#include "bench_system.h"

#include <cstdio>
#include <cstdlib>

#include "platform.h"
#include "core/settings.h"
#include "sim/file_util.h"

namespace wuxo_bench {

BenchSystem::BenchSystem(int drives, uint64_t history)
{
    char tmpl[] = "/tmp/wuxo-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    vlk::sim::make_dirs(dir + "/run");
    vlk::sim::make_dirs(dir + "/root/common/tmp/wuxo");
    sys.system.serial = "BENCH0001";
    sys.nodes = {0, 1};
    sys.cages = {vlk::sim::CageDesc{0, "4.08", "4.08", ""}};
    for (int i = 0; i < drives; i++) {
        vlk::sim::DriveDesc d;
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
    setenv("VLK_SIM_DIR", dir.c_str(), 1);
    setenv("VLK_NODE", "0", 1);
    setenv("VLK_ROOT", (dir + "/root").c_str(), 1);
    vlk::reset_platform();
    mynode = 0;
    snprintf(sys_sn, sizeof(sys_sn), "BENCH0001");
}

BenchSystem::~BenchSystem()
{
    vlk::reset_platform();
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir.c_str());
}

}  // namespace wuxo_bench
