// Event records as the event thread handles them: the input is the record, sized to its total_len,
// handled in-process on a simulated system with the virtual clock (a retry does not sleep).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/settings.h"
#include "fuzz_system.h"
#include "sim/file_util.h"
#include "stamp/events.h"
#include "virtual_clock.h"

namespace {

const uint64_t DRIVES[] = {0x502000A000000A01, 0x502000A000000B02, 0x502000A000000C03};
std::string sim_dir;

void setup()
{
    vlk::sim::SystemDescription sys;
    sys.system.serial = "FUZZSYS1";
    sys.nodes = {0, 1};
    sys.cages = {vlk::sim::CageDesc{0, "4.08", "4.09", ""}};
    sys.drives.push_back(wuxo_fuzz::eligible_drive(DRIVES[0], 0, 1));
    sys.drives.push_back(wuxo_fuzz::eligible_drive(DRIVES[1], 1, 0));
    vlk::sim::DriveDesc other = wuxo_fuzz::eligible_drive(DRIVES[2], 0, 1);
    other.product = "ZQ2000SATA6G0A01";  // not eligible
    sys.drives.push_back(other);
    sim_dir = wuxo_fuzz::make_system(sys);
    static wuxo_test::VirtualClock clock;
    vlk::set_clock(&clock);
    mynode = 0;
    snprintf(sys_sn, sizeof(sys_sn), "FUZZSYS1");
    if (!freopen("/dev/null", "w", stdout))  // the daemon's log lines
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (sim_dir.empty())
        setup();
    // The event source never delivers less than a header, and total_len never claims more than the
    // record holds: the record is exactly total_len bytes, so a read past it is caught.
    size_t len = std::max(size, sizeof(evt_t));
    if (len > 4096)
        return -1;
    uint8_t *rec = static_cast<uint8_t *>(malloc(len));
    memset(rec, 0, len);
    memcpy(rec, data, size);
    evt_t hdr;
    memcpy(&hdr, rec, sizeof(hdr));
    hdr.total_len = (vlk_u32)len;
    memcpy(rec, &hdr, sizeof(hdr));
    process_acl_event(reinterpret_cast<evt_t *>(rec));
    free(rec);
    for (uint64_t wwn : DRIVES)  // keep the drives' command traces from growing run after run
        remove((sim_dir + "/drives/" + vlk::sim::wwn_text(wwn) + "/trace").c_str());
    return 0;
}
