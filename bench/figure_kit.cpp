/*
 * Holds what the figures share: timing of a callable in process CPU time or wall time, a printed
 * median with its extremes, and simulated systems in temporary directories. A System writes its
 * description on construction, but only use() points the environment and platform at it. Its
 * destructor deletes the directory.
 */
#include "figure_kit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/settings.h"
#include "platform.h"
#include "sim/file_util.h"

namespace wuxo_figures {

double cpu_seconds()
{
    timespec ts;
    // This clock counts processor time of every thread in the process, not time spent sleeping or
    // waiting.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

double timed(const std::function<void()> &f)
{
    double t0 = cpu_seconds();
    f();
    return cpu_seconds() - t0;
}

double wall_timed(const std::function<void()> &f)
{
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

namespace {
struct Spread {
    double median, low, high;
};

// The vector is taken by copy, so the caller's order is kept. For example, {3, 1, 2, 5} sorts to 1
// 2 3 5, giving a median of 2.5, a low of 1 and a high of 5.
Spread spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}
}  // namespace

void print_figure(const char *what, const std::vector<double> &values, const char *unit, const char *bound)
{
    Spread s = spread(values);
    printf("  %-58s %9.3f%s  (%.3f .. %.3f over %zu rounds)  %s\n", what, s.median, unit, s.low, s.high,
           values.size(), bound);
}

System::System(vlk::sim::SystemDescription desc) : sd(std::move(desc))
{
    // mkdtemp fills in the six X's of this writable array and creates the directory.
    char tmpl[] = "/tmp/wuxo-figures-XXXXXX";
    dir = mkdtemp(tmpl);
    vlk::sim::make_dirs(dir + "/run");
    vlk::sim::make_dirs(dir + "/root/common/tmp/wuxo");
    vlk::sim::write_file_atomic(dir + "/system.conf", sd.render());
    vlk::sim::write_file_atomic(dir + "/faults.conf", "");
}

System::~System()
{
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir.c_str());
}

void System::use() const
{
    // Each call overwrites the environment and resets the platform, so the System used last is the
    // one in effect.
    setenv("VLK_SIM_DIR", dir.c_str(), 1);
    setenv("VLK_NODE", "0", 1);
    setenv("VLK_ROOT", (dir + "/root").c_str(), 1);
    vlk::reset_platform();
    mynode = 0;
    // The serial is truncated to fit sys_sn.
    snprintf(sys_sn, sizeof(sys_sn), "%s", sd.system.serial.c_str());
}

vlk::sim::SystemDescription one_drive(uint64_t history)
{
    vlk::sim::SystemDescription sd;
    sd.system.serial = "BENCH0001";
    sd.nodes = {0, 1};
    sd.cages = {vlk::sim::CageDesc{0, "4.08", "4.08", ""}};
    vlk::sim::DriveDesc d;
    // This drive has WWN base plus 1 and id 1, whereas eligible_drives numbers its drives from 0.
    d.wwn = 0x502000A000000001ull;
    d.id = 1;
    d.vendor = "VSIMDRV";
    d.product = "VX1000SAS12G0A01";
    d.fw = "KB03";
    d.serial = "B1";
    d.primary = 0;
    d.secondary = 1;
    d.history = history;
    sd.drives.push_back(d);
    return sd;
}

vlk::sim::SystemDescription eligible_drives(int n)
{
    // Only the system, nodes and cages of one_drive are kept here.
    vlk::sim::SystemDescription sd = one_drive(0);
    sd.drives.clear();
    for (int i = 0; i < n; i++) {
        // Each drive copies the template with no history and changes its WWN, id and serial. With
        // n = 3 this gives base plus 0 to 2 and serials B0 to B2.
        vlk::sim::DriveDesc d = one_drive(0).drives[0];
        d.wwn = 0x502000A000000000ull + (uint64_t)i;
        d.id = (uint32_t)i;
        d.serial = "B" + std::to_string(i);
        sd.drives.push_back(d);
    }
    return sd;
}

}  // namespace wuxo_figures
