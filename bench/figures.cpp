// The benchmark figures that compare one thing with another, each measured side by side in one
// process, round after round, so that what the other processes on the machine do falls on both
// sides alike. Every figure is printed as the median ratio over the rounds with its spread and
// the bound it must keep.
//   usage: wuxo_figures [rounds [pull|slot|stamp|linux[-slot|-stamp]]]   (default 15 rounds, every figure)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_system.h"
#include "figure_kit.h"
#include "slot_bench.h"
#include "collect/drive_lock.h"
#include "collect/drive_pull.h"
#include "collect/dumpfile.h"
#include "collect/pull.h"
#include "core/cycle.h"
#include "core/settings.h"
#include "platform.h"
#include "record/prtable.h"
#include "stamp/events.h"
#include "sim/file_util.h"
#include "sim/sim_pieces.h"
#include "sim_generator.h"
#include "vlk_cxx.h"
#include "vlk_docdb.h"

using wuxo_bench::platform_only_stamps;
using wuxo_bench::QuietStdout;
using namespace wuxo_figures;

namespace {

const uint32_t PIECE = 262144;
const int PIECES = 16;

// --- a real slot, nothing due --------------------------------------------------------------------

vlk::sim::SystemDescription generated(int drives)
{
    vlk::sim::GeneratorOptions opt;
    opt.nodes = 2;
    opt.cages = drives / 64;
    opt.drives = drives;
    opt.seed = 7;
    return vlk::sim::generate_system(opt);
}

void slot_figures(int rounds)
{
    printf("== a slot of the daemon's cycle (disk show, eligibility count, work-list refresh, record read;\n"
           "   nothing due), on a generated system of 2 nodes, every drive owned by node 0, log level 3\n");
    log_level = 3;
    cycle = 28 * 86400.0;
    interactive = 1;
    StillClock clock;
    vlk::Clock *prev = vlk::set_clock(&clock);
    std::vector<double> small_cost, big_cost, ratio, per_drive_small, per_drive_big;
    {
        QuietStdout quiet;
        SlotBench small(generated(512)), big(generated(4096));
        for (int r = 0; r < rounds; r++) {
            double a, b;
            if (r % 2) {
                b = big.slot_cost(10);
                a = small.slot_cost(10);
            } else {
                a = small.slot_cost(10);
                b = big.slot_cost(10);
            }
            small_cost.push_back(a * 1e6);
            big_cost.push_back(b * 1e6);
            ratio.push_back(b / a);
            per_drive_small.push_back(a * 1e9 / 512);
            per_drive_big.push_back(b * 1e9 / 4096);
        }
    }
    vlk::set_clock(prev);
    log_level = 4;
    print_figure("slot at 512 drives", small_cost, " us", "");
    print_figure("slot at 4096 drives", big_cost, " us", "");
    print_figure("slot at 512 drives, per drive", per_drive_small, " ns", "");
    print_figure("slot at 4096 drives, per drive", per_drive_big, " ns", "");
    print_figure("slot at 4096 drives / slot at 512 drives", ratio, "x", "bound <= 8");
}

// --- a 4 MiB pull against a plain write of the same pieces --------------------------------------

// The 18 drive commands of a pull, the request as the daemon's; with `fd` >= 0 each piece is
// written there as it comes (what the plainest program that pulls a history does).
void platform_only_pull(disk_t *pd, docdb_t *dc, int fd = -1)
{
    memset(dc->dc_cdb, 0, sizeof(dc->dc_cdb));
    cdb_create(dc);
    disk_docdb(pd, dc);
    cdb_read(dc);
    uint32_t total = 0;
    for (uint32_t off = 0; off < PIECE * PIECES; off += PIECE) {
        dc->dc_cdb[3] = (uint8_t)(off >> 16);
        dc->dc_cdb[4] = (uint8_t)(off >> 8);
        dc->dc_cdb[5] = (uint8_t)off;
        disk_docdb(pd, dc);
        total += dc->dc_xferedlen;
        if (fd >= 0 && write(fd, dc->dc_buffer, dc->dc_xferedlen) != (ssize_t)dc->dc_xferedlen)
            fprintf(stderr, "plain write failed\n");
    }
    if (total != PIECE * PIECES) {
        fprintf(stderr, "the platform-only reads did not transfer the history\n");
        exit(1);
    }
    cdb_clear(dc);
    disk_docdb(pd, dc);
}

// What a plain program pays to write the same 16 pieces to a new file, one write each.
void plain_write(const std::string &path, const std::vector<char> &piece)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (int i = 0; i < PIECES; i++)
        if (write(fd, piece.data(), piece.size()) != (ssize_t)piece.size())
            fprintf(stderr, "plain write failed\n");
    close(fd);
    unlink(path.c_str());
}

void pull_figures(int rounds)
{
    printf("== a 4 MiB pull (16 pieces of 256 KiB) against a plain write of the same 16 pieces, log level 4\n");
    System sys(one_drive((uint64_t)PIECE * PIECES));
    sys.use();
    disk_t pd;
    vlk::sim::fill_disk_record(sys.sd.drives[0], &pd);
    auto *dc = static_cast<docdb_t *>(ioctl_alloc(SCCMD_DOCDB, sizeof(docdb_t) + PIECE));
    init_cdb(dc, &pd, (int)PIECE, 30000, buftype_from_cdb(0x3C));
    std::vector<char> piece(PIECE, 'x');
    std::string plain_path = sys.dir + "/root/common/tmp/wuxo/plain";
    const int reps = 8;  // each side this many times per round
    std::vector<double> own_share, whole, pull_ms, platform_ms, write_ms, plainpull_ms, over_plain_pull, own_vs_plain_program;
    std::vector<double> slot_pull_ms, slot_whole;
    std::vector<double> wall_pull_ms, wall_plain_ms, wall_flushed_ms;
    {
        QuietStdout quiet;
        auto pull = [&] {
            time_t t = 0;
            char fname[128];
            if (wuxo_action(&pd, &t) != 0) {
                fprintf(stderr, "pull failed\n");
                exit(1);
            }
            get_logdump_fname(&pd, fname, t);
            unlink(fname);  // as the next pull's stale-dump removal does
        };
        // The pull as the slot makes it: under the drive's lock, the record read, the pull, the
        // record's update and the removal of the dump the new one replaces. Each one a second
        // later than the last, so each replaces the one before.
        time_t slot_now = NOW;
        auto slot_pull = [&] {
            auto guard = lock_drive(pd.d_wwn);
            drive_record_t r;
            read_drive_record(&pd, &r);
            if (pull_replacing_dump(++slot_now, &pd, &r) != 0) {
                fprintf(stderr, "slot's pull failed\n");
                exit(1);
            }
        };
        auto platform = [&] { platform_only_pull(&pd, dc); };
        auto write_plain = [&] { plain_write(plain_path, piece); };
        auto plain_pull = [&] {
            int fd = open(plain_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            platform_only_pull(&pd, dc, fd);
            close(fd);
            unlink(plain_path.c_str());
        };
        pull();
        slot_pull();
        platform();
        write_plain();
        plain_pull();
        for (int r = 0; r < rounds; r++) {
            double a = 0, b = 0, c = 0, d = 0, e = 0;
            for (int i = 0; i < reps; i++) {
                // The order turns from round to round, so no side always follows another.
                switch ((r + i) % 5) {
                case 0: a += timed(pull); e += timed(slot_pull); b += timed(platform); c += timed(write_plain); d += timed(plain_pull); break;
                case 1: e += timed(slot_pull); b += timed(platform); c += timed(write_plain); d += timed(plain_pull); a += timed(pull); break;
                case 2: b += timed(platform); c += timed(write_plain); d += timed(plain_pull); a += timed(pull); e += timed(slot_pull); break;
                case 3: c += timed(write_plain); d += timed(plain_pull); a += timed(pull); e += timed(slot_pull); b += timed(platform); break;
                default: d += timed(plain_pull); a += timed(pull); e += timed(slot_pull); b += timed(platform); c += timed(write_plain); break;
                }
            }
            slot_pull_ms.push_back(e * 1e3 / reps);
            slot_whole.push_back(e / c);
            own_share.push_back((a - b) / c);
            whole.push_back(a / c);
            pull_ms.push_back(a * 1e3 / reps);
            platform_ms.push_back(b * 1e3 / reps);
            write_ms.push_back(c * 1e3 / reps);
            plainpull_ms.push_back(d * 1e3 / reps);
            over_plain_pull.push_back(a / d);
            own_vs_plain_program.push_back((a - b) / (d - b));
        }
        // The dump is flushed (file, then directory) before the drive's record names it; in wall
        // time, beside the same program's pull with and without a flush of its file.
        auto plain_pull_flushed = [&] {
            int fd = open(plain_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            platform_only_pull(&pd, dc, fd);
            fsync(fd);
            close(fd);
            unlink(plain_path.c_str());
        };
        for (int r = 0; r < rounds; r++) {
            double a = 0, d = 0, f = 0;
            for (int i = 0; i < reps; i++) {
                a += wall_timed(pull);
                d += wall_timed(plain_pull);
                f += wall_timed(plain_pull_flushed);
            }
            wall_pull_ms.push_back(a * 1e3 / reps);
            wall_plain_ms.push_back(d * 1e3 / reps);
            wall_flushed_ms.push_back(f * 1e3 / reps);
        }
    }
    ioctl_free(&dc);
    print_figure("whole pull", pull_ms, " ms", "");
    print_figure("its drive commands alone (platform only)", platform_ms, " ms", "");
    print_figure("plain write of the 16 pieces", write_ms, " ms", "");
    print_figure("daemon's own share (pull - platform) / plain write", own_share, "x", "bound <= 1.05");
    print_figure("whole pull / plain write", whole, "x", "bound <= 2");
    print_figure("slot's pull (record read and update, old dump removed)", slot_pull_ms, " ms", "");
    print_figure("slot's pull / plain write (on SQLite)", slot_whole, "x", "");
    print_figure("plain program's pull (same commands, each piece written)", plainpull_ms, " ms", "");
    print_figure("whole pull / plain program's pull", over_plain_pull, "x", "");
    // A pull's pieces pass through the processor's caches between the drive's copy and the file's:
    // the plain program pays that too, and this figure does not charge it to the daemon.
    print_figure("daemon's own share / plain program's own share", own_vs_plain_program, "x", "");
    print_figure("whole pull, wall time (dump flushed)", wall_pull_ms, " ms", "");
    print_figure("plain program's pull, wall time", wall_plain_ms, " ms", "");
    print_figure("plain program's pull with its file flushed, wall time", wall_flushed_ms, " ms", "");
}


// --- a system upgrade's stamps against their platform calls --------------------------------------

void stamp_figures(int rounds)
{
    const int n = 512;
    printf("== a system upgrade's stamps on %d eligible drives against their platform calls alone, log level 2\n", n);
    System sys(eligible_drives(n));
    sys.use();
    log_level = 2;
    std::vector<disk_t> pds(sys.sd.drives.size());
    for (size_t i = 0; i < pds.size(); i++)
        vlk::sim::fill_disk_record(sys.sd.drives[i], &pds[i]);
    auto *dc = static_cast<docdb_t *>(ioctl_alloc(SCCMD_DOCDB, sizeof(docdb_t) + 260));
    evt_t e{};
    e.type = EVT_ONLINE_UPGRADE;
    e.total_len = sizeof(e);
    std::vector<double> stamp_us, platform_us, ratio;
    {
        QuietStdout quiet;
        for (int r = 0; r < rounds; r++) {
            double a, b;
            if (r % 2) {
                b = timed([&] { platform_only_stamps(pds, dc); });
                a = timed([&] { process_acl_event(&e); });
            } else {
                a = timed([&] { process_acl_event(&e); });
                b = timed([&] { platform_only_stamps(pds, dc); });
            }
            stamp_us.push_back(a * 1e6 / n);
            platform_us.push_back(b * 1e6 / n);
            ratio.push_back(a / b);
        }
    }
    ioctl_free(&dc);
    log_level = 4;
    print_figure("stamp per drive", stamp_us, " us", "");
    print_figure("its platform calls alone, per drive", platform_us, " us", "");
    print_figure("stamps / their platform calls", ratio, "x", "");
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 15;
    if (rounds < 1)
        rounds = 15;
    // One group alone, for a profiler run.
    std::string only = argc > 2 ? argv[2] : "";
    if (!only.empty() && only != "pull" && only != "slot" && only != "stamp" && only != "linux" && only != "linux-slot" &&
        only != "linux-stamp") {
        fprintf(stderr, "usage: wuxo_figures [rounds [pull|slot|stamp|linux[-slot|-stamp]]]\n");
        return 2;
    }
    printf("processor time of this process; median over rounds, (lowest .. highest)\n");
    if (only.empty() || only == "pull")
        pull_figures(rounds);
    if (only.empty() || only == "slot")
        slot_figures(rounds);
    if (only.empty() || only == "stamp")
        stamp_figures(rounds < 5 ? rounds : 5);
    if (only.empty() || only.rfind("linux", 0) == 0)
        linux_node_figures(rounds < 5 ? rounds : 5, only != "linux-stamp", only != "linux-slot");
    return 0;
}
