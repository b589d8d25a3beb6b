// The simulated drive's LOG SELECT parameter-list parser: the input is the parameter list, sent
// with a well-formed CDB whose parameter list length is the input's.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_system.h"
#include "sim/drive.h"
#include "sim/drive_files.h"

namespace {

std::string sim_dir;
vlk::sim::DriveDesc drive;
vlk::sim::DriveFiles files;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (sim_dir.empty()) {
        drive = wuxo_fuzz::eligible_drive(0x502000A000000A01, 0, 1);
        vlk::sim::SystemDescription sys;
        sys.nodes = {0, 1};
        sys.drives.push_back(drive);
        sim_dir = wuxo_fuzz::make_system(sys);
    }
    if (size > 0xFFFF)
        return -1;
    // LOG SELECT, SP set, PC 01b, page 0, parameter list length = the input.
    uint8_t cdb[10] = {0x4C, 0x01, 0x40, 0, 0, 0, 0, (uint8_t)(size >> 8), (uint8_t)size, 0};
    uint8_t *list = static_cast<uint8_t *>(malloc(size ? size : 1));
    memcpy(list, data, size);
    vlk::sim::run_drive_command(files, sim_dir, drive, 0, cdb, list, (uint32_t)size);
    free(list);
    // Each input starts from an empty page and trace.
    std::string dir = vlk::sim::drive_dir(sim_dir, drive.wwn);
    remove((dir + "/acl_page.bin").c_str());
    remove((dir + "/trace").c_str());
    return 0;
}
