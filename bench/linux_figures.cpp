// A Linux node's figures: the node's own system manager (host_pieces.h) answering the daemon's
// disk-show, eligibility queries and cage lists from discovery on a faked sysfs, the drives'
// commands answered in memory. The slot at 4096 drives against 512,
// and an upgrade's stamps per drive at 4096 against 512: the work per drive must not grow with the
// node's drive count.
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>

#include "bench_system.h"
#include "drive_transport.h"
#include "core/settings.h"
#include "figure_kit.h"
#include "host/host_pieces.h"
#include "platform.h"
#include "slot_bench.h"
#include "stamp/events.h"

using wuxo_bench::QuietStdout;

namespace wuxo_figures {

namespace {

using vlk::host::Discovery;
using vlk::host::LocalDrive;
using vlk::host::LocalDrives;

const int SLOTS_PER_ENCLOSURE = 64;

// What discovery finds on a node whose sysfs holds the description's drives as /dev/sg<id>, 64 to
// an enclosure: every record made afresh, as reading sysfs makes it.
Discovery faked_sysfs(const vlk::sim::SystemDescription &sd)
{
    Discovery found;
    found.drives.reserve(sd.drives.size());
    for (const vlk::sim::DriveDesc &d : sd.drives) {
        LocalDrive l;
        l.sg_number = (int)d.id;
        l.devnode = "/dev/sg" + std::to_string(d.id);
        l.hctl = "0:0:" + std::to_string(d.id) + ":0";
        l.wwn = d.wwn;
        l.vendor = d.vendor;
        l.product = d.product;
        l.revision = d.fw;
        l.serial = d.serial;
        l.in_enclosure = true;
        l.cage = d.id / SLOTS_PER_ENCLOSURE;
        l.slot = d.id % SLOTS_PER_ENCLOSURE;
        l.cage_fw = "E102";
        l.state = "running";
        found.drives.push_back(std::move(l));
    }
    return found;
}

// The drives of the upgrade figure: each keeps the Application Client page it is sent, in memory.
// The simulated drives keep theirs in files, whose creation costs what the file system makes it
// cost at that directory size; that is no part of the node's work per drive.
class PageKeepingDrives : public vlk::DriveTransport {
public:
    status_t drive_command(const disk_t *pd, docdb_t *dc) override
    {
        const uint8_t LOG_SELECT = 0x4C;
        dc->dc_xferedlen = 0;
        if (dc->dc_cdb[0] != LOG_SELECT || dc->dc_buftype != DC_BUF_OUT) {
            dc->dc_status = TE_INVAL;
            return TE_INVAL;
        }
        std::string &page = pages_[pd->d_wwn];
        page.assign(reinterpret_cast<const char *>(dc->dc_buffer), dc->dc_buflen);
        dc->dc_xferedlen = dc->dc_buflen;
        dc->dc_status = TE_PASS;
        return TE_PASS;
    }

private:
    std::unordered_map<uint64_t, std::string> pages_;
};

// The simulated system with its system manager replaced by a Linux node's.
struct LinuxNode {
    System sys;
    std::shared_ptr<LocalDrives> seen;
    explicit LinuxNode(int drives) : sys(eligible_drives(drives))
    {
        seen = std::make_shared<LocalDrives>([this] { return faked_sysfs(sys.sd); });
    }
    void use() const
    {
        use_node(sys, seen);
        vlk::platform().drives = std::make_unique<PageKeepingDrives>();
    }
    static void use_node(const System &s, const std::shared_ptr<LocalDrives> &seen)
    {
        s.use();
        vlk::host::SystemIdentity id;
        id.name = "benchnode";
        id.serial = s.sd.system.serial;
        id.release = "4.2.0.1";
        vlk::platform().system = std::make_unique<vlk::host::HostSystemManager>(id, 0, seen);
    }
};

void linux_slot_figures(int rounds)
{
    printf("== a Linux node's slot (disk show from discovery, eligibility queries, work-list refresh,\n"
           "   record read; nothing due), every drive eligible and owned by the node, log level 3\n");
    log_level = 3;
    std::vector<double> small_cost, big_cost, ratio;
    {
        QuietStdout quiet;
        auto made = [](int drives) {
            vlk::sim::SystemDescription sd = eligible_drives(drives);
            auto seen = std::make_shared<LocalDrives>([sd] { return faked_sysfs(sd); });
            return std::make_unique<SlotBench>(sd, [seen](const System &s) { LinuxNode::use_node(s, seen); });
        };
        auto small = made(512), big = made(4096);
        for (int r = 0; r < rounds; r++) {
            double a, b;
            if (r % 2) {
                b = big->slot_cost(10);
                a = small->slot_cost(10);
            } else {
                a = small->slot_cost(10);
                b = big->slot_cost(10);
            }
            small_cost.push_back(a * 1e6);
            big_cost.push_back(b * 1e6);
            ratio.push_back(b / a);
        }
    }
    log_level = 4;
    print_figure("Linux node's slot at 512 drives", small_cost, " us", "");
    print_figure("Linux node's slot at 4096 drives", big_cost, " us", "");
    print_figure("Linux node's slot at 4096 drives / at 512 drives", ratio, "x", "bound <= 9");
}

void linux_stamp_figures(int rounds)
{
    printf("== a system upgrade's stamps on a Linux node, every drive eligible, log level 2\n");
    log_level = 2;
    evt_t e{};
    e.type = EVT_ONLINE_UPGRADE;
    e.total_len = sizeof(e);
    std::vector<double> small_us, big_us, ratio;
    {
        QuietStdout quiet;
        LinuxNode small(512), big(4096);
        auto per_drive = [&](const LinuxNode &node) {
            node.use();
            process_acl_event(&e);  // the first stamp of each drive makes its page; the timed ones rewrite it
            return timed([&] { process_acl_event(&e); }) / (double)node.sys.sd.drives.size();
        };
        for (int r = 0; r < rounds; r++) {
            double a, b;
            if (r % 2) {
                b = per_drive(big);
                a = per_drive(small);
            } else {
                a = per_drive(small);
                b = per_drive(big);
            }
            small_us.push_back(a * 1e6);
            big_us.push_back(b * 1e6);
            ratio.push_back(b / a);
        }
    }
    log_level = 4;
    print_figure("upgrade's stamps at 512 drives, per drive", small_us, " us", "");
    print_figure("upgrade's stamps at 4096 drives, per drive", big_us, " us", "");
    print_figure("per drive at 4096 drives / at 512 drives", ratio, "x", "bound <= 1.5");
}

}  // namespace

void linux_node_figures(int rounds, bool slots, bool stamps)
{
    StillClock clock;
    vlk::Clock *prev = vlk::set_clock(&clock);
    cycle = 28 * 86400.0;
    interactive = 1;
    if (slots)
        linux_slot_figures(rounds);
    if (stamps)
        linux_stamp_figures(rounds);
    vlk::set_clock(prev);
}

}  // namespace wuxo_figures
