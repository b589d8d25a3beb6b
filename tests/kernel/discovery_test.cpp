// Drives the real kernel scanned, as the Linux node's disk-show names them.
#include <gtest/gtest.h>

#include "kernel_env.h"
#include "sim/description.h"

using namespace wuxo_kernel;
using wuxo_e2e::count;

namespace {

// Three disks on the kernel node, the first keeping disk()'s default identity and the other two
// given their own vendor, product and firmware.
TEST_F(KernelNodeTest, DiskShowNamesEveryDriveByItsIdentity)
{
    struct Drive {
        vlk::sim::DriveDesc d;
        // The sg device path node->add returned for the disk.
        std::string sg;
    } drives[] = {{disk(0x5000C50000001A00ull, "KVSER0", 4096), ""},
                  {disk(0x5000C50000001A01ull, "KVSER1", 4096), ""},
                  {disk(0x5000039000001A02ull, "Z1X2C3V4B5N6M7L8K9J0", 4096), ""}};
    drives[1].d.vendor = "SEAGATE";
    drives[1].d.product = "ST1200MM0099";
    drives[1].d.fw = "ST31";
    drives[2].d.vendor = "TOSHIBA";
    drives[2].d.product = "AL15SEB120N";
    drives[2].d.fw = "0701";
    for (int i = 0; i < 3; i++)
        drives[i].sg = node->add(i, drives[i].d);

    // showpd is run with the tool's default arguments, expecting the drives the kernel found.
    auto r = tool({wuxo_e2e::vlk_sim_bin(), "showpd"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("3 drives\n"), std::string::npos) << r.out;
    for (const Drive &x : drives) {
        SCOPED_TRACE(x.sg);
        // "<WWN> id=<N of /dev/sgN> pos=... <vendor> <product> <revision> <serial> primary=0 ..."
        std::string id = x.sg.substr(x.sg.find("sg") + 2);
        // Every disk is expected at position 0:0:0, primary 0, no secondary, and path 1.
        std::string line = vlk::sim::wwn_text(x.d.wwn) + " id=" + id + " pos=0:0:0 " + x.d.vendor + " " +
                           x.d.product + " " + x.d.fw + " " + x.d.serial + " primary=0 secondary=-1 path=1";
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin\n" << r.out;
    }
}

}  // namespace
