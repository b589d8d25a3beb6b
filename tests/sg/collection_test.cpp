// The daemon on a faked Linux node: drives found through udev, their error histories pulled over
// SG_IO into dump files.
#include <gtest/gtest.h>

#include "capture.h"
#include "sg_env.h"
#include "sim/file_util.h"

using namespace wuxo_sg;
using wuxo_e2e::count;

namespace {

TEST_F(FakeNodeTest, InquiryOfAFakedDriveThroughSgInq)
{
    node->add(0, disk(0x5000C50000000A00ull, "SGSER0", 4096));
    auto r = tool({SG_INQ, "/dev/sg0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Vendor identification: VSIMDRV"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Product identification: VX1000SAS12G0A01"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Product revision level: KB03"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Unit serial number: SGSER0"), std::string::npos) << r.out;
}

TEST_F(FakeNodeTest, NoIdentityFileStopsTheDaemonWithItsName)
{
    node->add(0, disk(0x5000C50000000A00ull, "SGSER0", 4096));
    auto env = node->env();
    env["VLK_SYSTEM_CONF"] = node->dir + "/nowhere.conf";
    auto r = wuxo_e2e::run({wuxo_e2e::wuxo_bin()}, env, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("vlk: cannot read the system identity " + node->dir + "/nowhere.conf"), std::string::npos)
        << r.err;
    vlk::sim::write_file_atomic(node->dir + "/bad.conf", "name = x\nserial = y\nrelease = z\nmodel = big\n");
    env["VLK_SYSTEM_CONF"] = node->dir + "/bad.conf";
    r = wuxo_e2e::run({wuxo_e2e::wuxo_bin()}, env, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("vlk: " + node->dir + "/bad.conf:4: unknown key 'model'"), std::string::npos) << r.err;
    EXPECT_TRUE(node->trace(0x5000C50000000A00ull).empty());
}

TEST_F(FakeNodeTest, OneCycleDumpsEveryIdentifiedDrive)
{
    FakeDrive d0 = disk(0x5000C50000000A00ull, "SGSER0", 600 * 1024);
    FakeDrive d1 = disk(0x5000C50000000A01ull, "SGSER1", 64 * 1024);
    d1.wwn_in_vpd83 = false;  // named by the wwid attribute only
    FakeDrive d2 = disk(0x5000C50000000A02ull, "SGSER2", 1024 * 1024);
    d2.desc.vendor = "SEAGATE";
    FakeDrive nameless = disk(0x5000C50000000A03ull, "SGSER3", 4096);
    nameless.wwn_known = false;
    FakeDrive enclosure = disk(0x5000C50000000A04ull, "SGSES4", 0);
    enclosure.scsi_type = "13";
    node->add(0, d0);
    node->add(1, d1);
    node->add(2, d2);
    node->add(3, nameless);
    node->add(4, enclosure);

    auto daemon = start({"-C", CYCLE_12S});
    ASSERT_TRUE(run_one_cycle(*daemon)) << daemon->out() << daemon->err();
    std::string log = daemon->out();
    // Each drive's device was opened once for all its commands, and asked for its identity once.
    for (int n : {0, 1, 2})
        EXPECT_EQ(node->opens(n), 1u) << "/dev/sg" << n;

    EXPECT_GE(count(log, "Dumped 3 logs."), 1) << log;
    EXPECT_EQ(count(log, "Number of PD owned 3"), count(log, "Number of PD owned")) << log;
    struct Pulled {
        const FakeDrive &d;
        size_t size;
    } pulled[] = {{d0, 600 * 1024}, {d1, 64 * 1024}, {d2, 262144}};
    for (const Pulled &p : pulled) {
        SCOPED_TRACE(p.d.desc.serial);
        auto names = dumps_of(p.d.desc.serial);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0].rfind("SG000042_" + p.d.desc.vendor + "_UDU_" + p.d.desc.serial + "_VX1000SAS12G0A01_", 0),
                  0u)
            << names[0];
        std::string bytes = vlk::sim::read_file(node->dump_dir() + names[0]);
        EXPECT_EQ(bytes.size(), p.size);
        EXPECT_TRUE(bytes == FakeNode::history(p.d.desc).substr(0, p.size));
        // Each pull: the snapshot, the reads, the clear that releases the drive's history again.
        std::string trace = node->trace(p.d.desc.wwn);
        int pulls = count(log, "Pulling log for PD " + vlk::sim::wwn_text(p.d.desc.wwn));
        EXPECT_GE(pulls, 1);
        EXPECT_EQ(count(trace, "cdb=3C3C03"), pulls) << trace;
        EXPECT_EQ(count(trace, "cdb=3C1CFF"), pulls) << trace;
        EXPECT_EQ(count(trace, "result=GOOD"), count(trace, "\n")) << trace;
        EXPECT_EQ(count(trace, "cdb=120183"), 1) << trace;
    }
    EXPECT_EQ(count(node->trace(d0.desc.wwn), "cdb=3C1C80"), 3 * count(log, "Pulling log for PD 5000C50000000A00"));
    EXPECT_TRUE(dumps_of("SGSER3").empty());
    EXPECT_TRUE(dumps_of("SGSES4").empty());
    // sg3-utils, in error-history mode through the same faked device, read what the daemon dumped.
    // sg_read_buffer makes the snapshot and releases it (its READ BUFFER CDBs carry no allocation
    // length in sg3-utils 1.46, so it reads no data); sg_raw reads buffer 80h whole and at an offset.
    {
        auto names = dumps_of("SGSER1");
        ASSERT_EQ(names.size(), 1u);
        std::string dumped = vlk::sim::read_file(node->dump_dir() + names[0]);
        auto snap = tool({SG_READ_BUFFER, "--mode=0x1c", "--specific=1", "--id=3", "/dev/sg1"});
        ASSERT_EQ(snap.status, 0) << snap.out << snap.err;
        std::string out = node->dir + "/read.bin";
        auto whole = tool({SG_RAW, "--request=65536", "--outfile=" + out, "/dev/sg1", "3c", "1c", "80", "00", "00", "00",
                           "01", "00", "00", "00"});
        ASSERT_EQ(whole.status, 0) << whole.err;
        EXPECT_TRUE(vlk::sim::read_file(out) == dumped) << vlk::sim::read_file(out).size() << " bytes read";
        auto part = tool({SG_RAW, "--request=8192", "--outfile=" + out, "/dev/sg1", "3c", "1c", "80", "00", "10", "00",
                          "00", "20", "00", "00"});
        ASSERT_EQ(part.status, 0) << part.err;
        EXPECT_TRUE(vlk::sim::read_file(out) == dumped.substr(4096, 8192));
        auto release = tool({SG_READ_BUFFER, "--mode=0x1c", "--id=0xff", "/dev/sg1"});
        EXPECT_EQ(release.status, 0) << release.err;
        // The drive's last commands: sg_read_buffer's snapshot as the daemon sends it, the reads,
        // the release, all accepted.
        std::string trace = node->trace(d1.desc.wwn);
        std::string tail = trace.substr(trace.rfind("cdb=3C3C03"));
        EXPECT_EQ(count(tail, "\n"), 4) << tail;
        EXPECT_EQ(count(tail, "result=GOOD"), 4) << tail;
        EXPECT_EQ(count(tail, "cdb=3C1CFF"), 1) << tail;
    }
    // The disk without a WWN is skipped with one line on standard error; the enclosure is no disk.
    std::string err = daemon->err();
    EXPECT_EQ(count(err, "vlk: skipping drive /dev/sg3 (0:0:3:0 VSIMDRV VX1000SAS12G0A01): no NAA designator"), 1)
        << err;
    EXPECT_EQ(count(err, "/dev/sg4"), 0) << err;
}

}  // namespace
