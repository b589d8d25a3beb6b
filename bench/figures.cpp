// The benchmark figures that compare one thing with another, each measured side by side in one
// process, round after round, so that what the other processes on the machine do falls on both
// sides alike. Every figure is printed as the median ratio over the rounds with its spread and
// the bound it must keep.
//   usage: wuxo_figures [rounds [pull|slot|stamp]]   (default 15 rounds, every figure)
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

namespace {

const uint32_t PIECE = 262144;
const int PIECES = 16;
const time_t NOW = 1700000000;

// Processor time of the process: what the work costs, whatever else runs on the machine.
double cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

double timed(const std::function<void()> &f)
{
    double t0 = cpu_seconds();
    f();
    return cpu_seconds() - t0;
}

// Wall time: what waiting for the disk costs (a flush is mostly waiting, not processor time).
double wall_timed(const std::function<void()> &f)
{
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Spread {
    double median, low, high;
};

Spread spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

void print_figure(const char *what, const std::vector<double> &values, const char *unit, const char *bound)
{
    Spread s = spread(values);
    printf("  %-58s %9.3f%s  (%.3f .. %.3f over %zu rounds)  %s\n", what, s.median, unit, s.low, s.high,
           values.size(), bound);
}

// A clock that stands still: every slot starts at the same moment and its sleep costs nothing.
class StillClock : public vlk::Clock {
public:
    time_t now() override { return NOW; }
    void sleep_seconds(unsigned) override {}
};

// A simulated system in its own directory; `use()` makes it the one the platform talks to.
struct System {
    std::string dir;
    vlk::sim::SystemDescription sd;

    explicit System(vlk::sim::SystemDescription desc) : sd(std::move(desc))
    {
        char tmpl[] = "/tmp/wuxo-figures-XXXXXX";
        dir = mkdtemp(tmpl);
        vlk::sim::make_dirs(dir + "/run");
        vlk::sim::make_dirs(dir + "/root/common/tmp/wuxo");
        vlk::sim::write_file_atomic(dir + "/system.conf", sd.render());
        vlk::sim::write_file_atomic(dir + "/faults.conf", "");
    }
    ~System()
    {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    void use() const
    {
        setenv("VLK_SIM_DIR", dir.c_str(), 1);
        setenv("VLK_NODE", "0", 1);
        setenv("VLK_ROOT", (dir + "/root").c_str(), 1);
        vlk::reset_platform();
        mynode = 0;
        snprintf(sys_sn, sizeof(sys_sn), "%s", sd.system.serial.c_str());
    }
};

// --- a real slot, nothing due --------------------------------------------------------------------

const int SLOT_DRIVES_WITH_RECORDS = 64;  // the slots visit these drives, over and over

struct SlotBench {
    System sys;
    cycle_state_t st;
    explicit SlotBench(int drives) : sys(generated(drives))
    {
        sys.use();
        st.cycle_start = NOW;
        run_slot(&st);  // builds the work list
        // Each of the first drives pulled an hour ago by this node: not due, nothing to pull.
        int n = 0;
        for (pd_list_elm_t *e = st.list_head; e && n < SLOT_DRIVES_WITH_RECORDS; e = pd_next(e), n++) {
            char key[20];
            snprintf(key, sizeof(key), "%016llX", (unsigned long long)e->wwn);
            log_rec_t rec{{0, 1}, {NOW - 3600, 0}};
            set_pr_table_entry_wuxo(key, &rec, sizeof(rec));
        }
    }
    ~SlotBench() { release_cycle_state(&st); }
    static vlk::sim::SystemDescription generated(int drives)
    {
        vlk::sim::GeneratorOptions opt;
        opt.nodes = 2;
        opt.cages = drives / 64;
        opt.drives = drives;
        opt.seed = 7;
        return vlk::sim::generate_system(opt);
    }
    // Cost of one slot, in seconds of processor time, over `slots` slots.
    double slot_cost(int slots)
    {
        sys.use();
        rewind_list();
        run_slot(&st);  // the description read once more after the switch
        double t = 0;
        for (int i = 0; i < slots; i++) {
            rewind_list();
            t += timed([&] { run_slot(&st); });
        }
        return t / slots;
    }
    // run_slot moves on from list_cur first: point it just before the next drive to visit, so the
    // slots go round the drives that have records.
    void rewind_list()
    {
        pd_list_elm_t *e = st.list_head;
        for (int i = 0; i < next_ && e; i++)
            e = pd_next(e);
        st.list_cur = e;
        next_ = (next_ + 1) % (SLOT_DRIVES_WITH_RECORDS - 1);
    }
    int next_ = 0;
};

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
        SlotBench small(512), big(4096);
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

vlk::sim::SystemDescription one_drive(uint64_t history)
{
    vlk::sim::SystemDescription sd;
    sd.system.serial = "BENCH0001";
    sd.nodes = {0, 1};
    sd.cages = {vlk::sim::CageDesc{0, "4.08", "4.08", ""}};
    vlk::sim::DriveDesc d;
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
        auto platform = [&] { platform_only_pull(&pd, dc); };
        auto write_plain = [&] { plain_write(plain_path, piece); };
        auto plain_pull = [&] {
            int fd = open(plain_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            platform_only_pull(&pd, dc, fd);
            close(fd);
            unlink(plain_path.c_str());
        };
        pull();
        platform();
        write_plain();
        plain_pull();
        for (int r = 0; r < rounds; r++) {
            double a = 0, b = 0, c = 0, d = 0;
            for (int i = 0; i < reps; i++) {
                // The order turns from round to round, so no side always follows another.
                switch ((r + i) % 4) {
                case 0: a += timed(pull); b += timed(platform); c += timed(write_plain); d += timed(plain_pull); break;
                case 1: b += timed(platform); c += timed(write_plain); d += timed(plain_pull); a += timed(pull); break;
                case 2: c += timed(write_plain); d += timed(plain_pull); a += timed(pull); b += timed(platform); break;
                default: d += timed(plain_pull); a += timed(pull); b += timed(platform); c += timed(write_plain); break;
                }
            }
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

vlk::sim::SystemDescription eligible_drives(int n)
{
    vlk::sim::SystemDescription sd = one_drive(0);
    sd.drives.clear();
    for (int i = 0; i < n; i++) {
        vlk::sim::DriveDesc d = one_drive(0).drives[0];
        d.wwn = 0x502000A000000000ull + (uint64_t)i;
        d.id = (uint32_t)i;
        d.serial = "B" + std::to_string(i);
        sd.drives.push_back(d);
    }
    return sd;
}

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
    if (!only.empty() && only != "pull" && only != "slot" && only != "stamp") {
        fprintf(stderr, "usage: wuxo_figures [rounds [pull|slot|stamp]]\n");
        return 2;
    }
    printf("processor time of this process; median over rounds, (lowest .. highest)\n");
    if (only.empty() || only == "pull")
        pull_figures(rounds);
    if (only.empty() || only == "slot")
        slot_figures(rounds);
    if (only.empty() || only == "stamp")
        stamp_figures(rounds < 5 ? rounds : 5);
    return 0;
}
