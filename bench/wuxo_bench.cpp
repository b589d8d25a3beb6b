// Benchmarks: a slot's work for many drives, a 4 MiB pull against plain file writes, a system
// upgrade's stamps. The platform's own cost is measured apart where it is part of the figure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_system.h"
#include "collect/dumpfile.h"
#include "collect/eligibility.h"
#include "collect/pull.h"
#include "core/settings.h"
#include "core/worklist.h"
#include "sim/sim_pieces.h"
#include "stamp/acl.h"
#include "stamp/events.h"
#include "vlk_cxx.h"
#include "vlk_docdb.h"

using namespace wuxo_bench;

namespace {

// Log lines go to /dev/null: the benchmarks measure the work, not the terminal.
struct QuietStdout {
    int saved;
    QuietStdout()
    {
        fflush(stdout);
        saved = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout()
    {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

std::vector<disk_t> disk_records(const BenchSystem &s)
{
    std::vector<disk_t> pds(s.sys.drives.size());
    for (size_t i = 0; i < pds.size(); i++)
        vlk::sim::fill_disk_record(s.sys.drives[i], &pds[i]);
    return pds;
}

// One slot's work on a disk-show answer already in memory: the owned-and-eligible count and the
// work-list refresh, as the cycle does at every slot once the list is built.
void BM_SlotWork(benchmark::State &state)
{
    int n = (int)state.range(0);
    log_level = (int)state.range(1);
    BenchSystem s(n, 0);
    std::vector<disk_t> pds = disk_records(s);
    pd_list_elm_t *head = nullptr, *cur = nullptr, *tail = nullptr;
    int nrem = 0;
    QuietStdout quiet;
    update_pd_list_wuxo(&head, &cur, &tail, &nrem, pds.data(), n);
    for (auto _ : state) {
        int owned = 0;
        for (int i = 0; i < n; i++)
            if (disk_valid(&pds[i]) && (disk_primarynode(&pds[i]) == mynode || disk_secondarynode(&pds[i]) == mynode))
                owned += disk_wuxo(&pds[i]) ? 1 : 0;
        update_pd_list_wuxo(&head, &cur, &tail, &nrem, pds.data(), n);
        benchmark::DoNotOptimize(owned);
    }
    empty_pd_list(head);
    state.SetItemsProcessed((int64_t)state.iterations() * n);
    log_level = 4;
}
BENCHMARK(BM_SlotWork)->ArgsProduct({{512, 4096}, {2, 4}})->Unit(benchmark::kMicrosecond);

// The same slot with the disk-show call through the simulated platform included.
void BM_SlotWithDiskShow(benchmark::State &state)
{
    int n = (int)state.range(0);
    log_level = 2;
    BenchSystem s(n, 0);
    pd_list_elm_t *head = nullptr, *cur = nullptr, *tail = nullptr;
    int nrem = 0;
    QuietStdout quiet;
    for (auto _ : state) {
        auto *req = static_cast<pdscmd_t *>(mcall_alloc(MCPD_SHOW, sizeof(pdscmd_t)));
        pdspec_all(&req->pscmd_spec);
        vlkcall(&req);
        update_pd_list_wuxo(&head, &cur, &tail, &nrem, req->pscmd_disks, (int)req->pscmd_count);
        mcall_free(req);
    }
    empty_pd_list(head);
    log_level = 4;
}
BENCHMARK(BM_SlotWithDiskShow)->Arg(512)->Arg(4096)->Unit(benchmark::kMicrosecond);

// A 4 MiB pull: the whole of wuxo_action. Each dump is removed afterwards, as the next pull's
// stale-dump removal does, so both this and the baseline write new files and drop them.
void BM_Pull4MiB(benchmark::State &state)
{
    BenchSystem s(1, 4 * 1024 * 1024);
    disk_t pd;
    vlk::sim::fill_disk_record(s.sys.drives[0], &pd);
    time_t t = 0;
    char fname[128];
    QuietStdout quiet;
    for (auto _ : state) {
        if (wuxo_action(&pd, &t) != 0)
            state.SkipWithError("pull failed");
        get_logdump_fname(&pd, fname, t);
        unlink(fname);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 4 * 1024 * 1024);
}
BENCHMARK(BM_Pull4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The platform's part of the same pull: the 18 drive commands alone, no file.
void BM_Pull4MiBPlatformOnly(benchmark::State &state)
{
    BenchSystem s(1, 4 * 1024 * 1024);
    disk_t pd;
    vlk::sim::fill_disk_record(s.sys.drives[0], &pd);
    auto *dc = static_cast<docdb_t *>(ioctl_alloc(SCCMD_DOCDB, sizeof(docdb_t) + 262144));
    init_cdb(dc, &pd, 262144, 30000, buftype_from_cdb(0x3C));
    for (auto _ : state) {
        memset(dc->dc_cdb, 0, sizeof(dc->dc_cdb));  // as a freshly allocated request, like the daemon's
        cdb_create(dc);
        disk_docdb(&pd, dc);
        cdb_read(dc);
        uint32_t total = 0;
        for (uint32_t off = 0; off < 4u * 1024 * 1024; off += 262144) {
            dc->dc_cdb[3] = (uint8_t)(off >> 16);
            dc->dc_cdb[4] = (uint8_t)(off >> 8);
            dc->dc_cdb[5] = (uint8_t)off;
            disk_docdb(&pd, dc);
            total += dc->dc_xferedlen;
        }
        if (total != 4u * 1024 * 1024)
            state.SkipWithError("the reads did not transfer the history");
        cdb_clear(dc);
        disk_docdb(&pd, dc);
    }
    ioctl_free(&dc);
}
BENCHMARK(BM_Pull4MiBPlatformOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a plain program pays to write the same 4 MiB in 256 KiB pieces to a new file.
void BM_Write4MiBBaseline(benchmark::State &state)
{
    BenchSystem s(0, 0);
    std::vector<char> piece(262144, 'x');
    std::string path = s.dir + "/root/common/tmp/wuxo/baseline";
    for (auto _ : state) {
        FILE *fp = fopen(path.c_str(), "wb");
        for (int i = 0; i < 16; i++)
            fwrite(piece.data(), 4, piece.size() / 4, fp);
        fclose(fp);
        unlink(path.c_str());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 4 * 1024 * 1024);
}
BENCHMARK(BM_Write4MiBBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    std::vector<uint8_t> page(260, 0);
    page[0] = 0x0F;
    page[2] = 1;
    page[3] = 0;
    page[4] = 0x10;
    page[6] = 0x83;
    page[7] = 0xFC;
    auto *dc = static_cast<docdb_t *>(ioctl_alloc(SCCMD_DOCDB, sizeof(docdb_t) + 260));
    for (auto _ : state) {
        for (int i = 0; i < n; i++) {
            auto *si = static_cast<sysinfo_t *>(mcall_alloc(MC_SYSINFO, sizeof(sysinfo_t)));
            vlkcall(&si);
            mcall_free(si);
            auto *jb = static_cast<showjbod_t *>(mcall_alloc(MCJB_SHOW, sizeof(showjbod_t)));
            vlkmcall(&jb);
            mcall_free(jb);
            auto *sv = static_cast<sysversion_t *>(mcall_alloc(MC_VERSIONS, sizeof(sysversion_t)));
            vlkcall(&sv);
            mcall_free(sv);
            init_cdb(dc, &pds[(size_t)i], 260, 30000, buftype_from_cdb(0x4C));
            const uint8_t cdb[10] = {0x4C, 0x01, 0x40, 0, 0, 0, 0, 0x01, 0x04, 0};
            memcpy(dc->dc_cdb, cdb, sizeof(cdb));
            memcpy(dc->dc_buffer, page.data(), page.size());
            disk_docdb(&pds[(size_t)i], dc);
        }
    }
    ioctl_free(&dc);
    state.SetItemsProcessed((int64_t)state.iterations() * n);
}
BENCHMARK(BM_StampPlatformOnly)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
