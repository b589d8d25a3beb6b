// Benchmarks: a system upgrade's stamps, and the platform's own cost of them; one log line. The slot and the
// pull are measured side by side with what they are compared with in figures.cpp.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_system.h"
#include "core/settings.h"
#include "sim/sim_pieces.h"
#include "stamp/events.h"
#include "vlk_cxx.h"
#include "vlk_docdb.h"

using namespace wuxo_bench;

namespace {

std::vector<disk_t> disk_records(const BenchSystem &s)
{
    std::vector<disk_t> pds(s.sys.drives.size());
    for (size_t i = 0; i < pds.size(); i++)
        vlk::sim::fill_disk_record(s.sys.drives[i], &pds[i]);
    return pds;
}

// A system upgrade event: every eligible drive stamped.
void BM_UpgradeStamps(benchmark::State &state)
{
    int n = (int)state.range(0);
    log_level = 2;
    BenchSystem s(n, 0);
    evt_t e{};
    e.type = EVT_ONLINE_UPGRADE;
    e.total_len = sizeof(e);
    QuietStdout quiet;
    for (auto _ : state)
        process_acl_event(&e);
    state.SetItemsProcessed((int64_t)state.iterations() * n);
    log_level = 4;
}
BENCHMARK(BM_UpgradeStamps)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The platform's part of one stamp: three management calls and one LOG SELECT.
void BM_StampPlatformOnly(benchmark::State &state)
{
    int n = (int)state.range(0);
    BenchSystem s(n, 0);
    std::vector<disk_t> pds = disk_records(s);
    auto *dc = static_cast<docdb_t *>(ioctl_alloc(SCCMD_DOCDB, sizeof(docdb_t) + 260));
    for (auto _ : state)
        platform_only_stamps(pds, dc);
    ioctl_free(&dc);
    state.SetItemsProcessed((int64_t)state.iterations() * n);
}
BENCHMARK(BM_StampPlatformOnly)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One log line as a pull writes a score of them: formatted, stamped and flushed (to /dev/null).
void BM_LogLine(benchmark::State &state)
{
    log_level = 4;
    QuietStdout quiet;
    unsigned n = 0;
    for (auto _ : state)
        wuxo_log(WUXO_PROGRESS, "Number of bytes read %u.", n++);
}
BENCHMARK(BM_LogLine);

}  // namespace

BENCHMARK_MAIN();
