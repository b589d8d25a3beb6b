// The kernel's own test disk, scsi_debug: found like any disk, and a drive that implements no
// READ BUFFER, whose pull fails with the drive's answer and holds nothing up.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

#include "kernel_env.h"
#include "sim/description.h"
#include "sim_fixture.h"

using namespace wuxo_kernel;
using wuxo_e2e::count;

namespace {

std::string first_line(const std::string &path)
{
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

class ScsiDebugTest : public KernelNodeTest {
protected:
    void SetUp() override
    {
        KernelNodeTest::SetUp();
        ASSERT_EQ(std::system("modprobe scsi_debug dev_size_mb=8 num_tgts=1 max_luns=1 inq_vendor=LNXDBG "
                              "inq_product=SCSIDEBUGDISK inq_rev=0191 && udevadm settle --timeout=60"),
                  0);
        for (const std::string &sg : wuxo_test::list_dir("/sys/class/scsi_generic"))
            if (first_line("/sys/class/scsi_generic/" + sg + "/device/vendor").rfind("LNXDBG", 0) == 0)
                devnode = "/dev/" + sg;
        ASSERT_FALSE(devnode.empty()) << "scsi_debug made no SCSI generic device";
        std::string sysfs = "/sys/class/scsi_generic/" + devnode.substr(5) + "/device";
        // The identity as the kernel has it: the logical unit's NAA name, the unit serial number
        // as sg_inq reads it.
        std::string wwid = first_line(sysfs + "/wwid");
        ASSERT_EQ(wwid.rfind("naa.", 0), 0u) << wwid;
        wwn = vlk::sim::parse_wwn(wwid.substr(4));
        auto r = tool({SG_INQ, "--page=0x80", devnode});
        ASSERT_EQ(r.status, 0) << r.err;
        size_t at = r.out.find("Unit serial number: ");
        ASSERT_NE(at, std::string::npos) << r.out;
        serial = r.out.substr(at + 20, r.out.find('\n', at) - at - 20);
    }
    void TearDown() override
    {
        KernelNodeTest::TearDown();
        EXPECT_EQ(std::system("modprobe -r scsi_debug"), 0);
    }
    std::string devnode, serial;
    uint64_t wwn = 0;
};

TEST_F(ScsiDebugTest, DiskShowNamesTheDisk)
{
    auto r = tool({wuxo_e2e::vlk_sim_bin(), "showpd"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("1 drives\n"), std::string::npos) << r.out;
    std::string line = vlk::sim::wwn_text(wwn) + " id=" + devnode.substr(7) + " pos=0:0:0 LNXDBG SCSIDEBUGDISK 0191 " +
                       serial + " primary=0 secondary=-1 path=1";
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin\n" << r.out;
}

TEST_F(ScsiDebugTest, PullOfADriveWithoutReadBufferFailsWithItsSense)
{
    auto daemon = start({"-C", "1"});
    std::string w = vlk::sim::wwn_text(wwn);
    // At once, not after a command's time-out.
    ASSERT_TRUE(daemon->wait_for([&](const std::string &o) { return count(o, "WUXO finished on PD " + w) >= 1; },
                                 std::chrono::seconds(30)))
        << daemon->out() << daemon->err();
    // The daemon goes on to its next slot's wait, alive.
    ASSERT_TRUE(daemon->wait_for([](const std::string &o) { return count(o, "Sleeping for") >= 1; },
                                 std::chrono::seconds(30)))
        << daemon->out();
    EXPECT_TRUE(daemon->running());
    daemon->kill_now();
    std::string log = daemon->out();
    EXPECT_EQ(count(log, "Error dumping log. Drive: " + w +
                             ". Message: Error creating new error history snapshot. Msg: Check Condition Illegal "
                             "Request: Invalid command operation code (sense 05/20/00)."),
              1)
        << log;
    EXPECT_EQ(count(log, "Creating new nexus and snapshot"), 1) << log;
    EXPECT_EQ(count(log, "Number of bytes read"), 0) << log;
    EXPECT_TRUE(wuxo_test::list_dir(node->dump_dir()).empty());
    // Failing, as the operator reads it, with the drive's own words and the failing drive's exit bit.
    auto r = tool({WUXOCTL_BIN, "status", "--json"});
    ASSERT_EQ(r.status, 8) << r.err;
    auto drive = nlohmann::json::parse(r.out)["drives"][0];
    EXPECT_EQ(drive["wwn"], w);
    EXPECT_EQ(drive["serial"], serial);
    EXPECT_EQ(drive["state"], "failing") << r.out;
    ASSERT_EQ(drive["failures"].size(), 1u) << r.out;
    EXPECT_NE(drive["failures"][0]["text"].get<std::string>().find("(sense 05/20/00)"), std::string::npos) << r.out;
}

}  // namespace
