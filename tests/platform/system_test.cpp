// Management calls, the description, fault switches and mastership of the simulated system.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include "platform.h"
#include "sim/description.h"
#include "sim/file_util.h"
#include "sim_fixture.h"
#include "vlk_cxx.h"
#include "vlk_mcall.h"
#include "vlk_sys.h"

using namespace wuxo_test;

// Fixture for calls against the simulated system, with one helper that asks the system to show
// drives.
class SystemTest : public SimTest {
protected:
    // Sends a MCPD_SHOW_DIRECT request that selects every drive and then sets ps_wwn; a wwn of 0
    // gives every drive, as the tests below expect. The call takes req by address, so the pointer
    // returned is whatever req holds afterwards. The caller frees it with mcall_free even when the
    // call failed, and the tests below do so. rc receives the call's status only when a pointer is
    // given.
    pdscmd_t *show(uint64_t wwn = 0, int *rc = nullptr)
    {
        auto *req = static_cast<pdscmd_t *>(mcall_alloc(MCPD_SHOW_DIRECT, sizeof(pdscmd_t)));
        pdspec_all(&req->pscmd_spec);
        req->pscmd_spec.ps_wwn = wwn;
        int r = vlkcall(&req);
        if (rc)
            *rc = r;
        return req;
    }
};

// A wwn of 0 shows both drives, 0xB shows only that drive, and 0xC, which was never added, shows
// none with a count of 0.
TEST_F(SystemTest, DiskShowAllOneOrNone)
{
    add_drive(0xA, 0, 1);
    // Drive B gets no path, so disk_primary is null for it while its primary node is still
    // reported as 1.
    add_drive(0xB, 1, 0).path = false;
    write_system();
    pdscmd_t *all = show();
    ASSERT_EQ(all->pscmd_count, 2u);
    EXPECT_EQ(all->pscmd_disks[1].d_wwn, 0xBu);
    EXPECT_EQ(disk_primarynode(&all->pscmd_disks[1]), 1);
    EXPECT_EQ(disk_primary(&all->pscmd_disks[1]), nullptr);
    EXPECT_NE(disk_primary(&all->pscmd_disks[0]), nullptr);
    EXPECT_STREQ(all->pscmd_disks[0].d_devid, "VX1000SAS12G0A01");
    mcall_free(all);
    pdscmd_t *one = show(0xB);
    EXPECT_EQ(one->pscmd_count, 1u);
    mcall_free(one);
    pdscmd_t *none = show(0xC);
    EXPECT_EQ(none->pscmd_count, 0u);
    mcall_free(none);
}

TEST_F(SystemTest, DescriptionIsReadAgainWhenItChanges)
{
    add_drive(0xA, 0, 1);
    // The first call reads the description. The second call must see the drive added after it
    // without anything else being done.
    pdscmd_t *r = show();
    EXPECT_EQ(r->pscmd_count, 1u);
    mcall_free(r);
    add_drive(0xB, 0, 1);
    r = show();
    EXPECT_EQ(r->pscmd_count, 2u);
    mcall_free(r);
}

// The description is looked at again only when a watch on its directory saw it change: every way
// of changing it must be seen by the very next call, also when the file is rewritten in place.
TEST_F(SystemTest, EveryEditOfTheDescriptionIsSeenByTheNextCall)
{
    // One way of writing the description file, so that every check below runs once for each way.
    struct Edit {
        const char *what;
        std::function<void(const std::string &path, const std::string &text)> write;
    };
    // One edit writes the file as a replacement and the other truncates and rewrites the same file
    // in place.
    const Edit edits[] = {
        {"replaced", [](const std::string &p, const std::string &t) { vlk::sim::write_file_atomic(p, t); }},
        {"in place",
         [](const std::string &p, const std::string &t) { std::ofstream(p, std::ios::trunc) << t; }},
    };
    add_drive(0xA, 0, 1);
    for (const Edit &e : edits) {
        std::string path = dir + "/system.conf";
        // A serial that differs for each edit proves the show read this edit's text and not the
        // one before it.
        sys.drives[0].serial = std::string("S-") + e.what;  // each edit its own serial (at most 20 characters)
        e.write(path, sys.render());
        pdscmd_t *r = show(0xA);
        ASSERT_EQ(r->pscmd_count, 1u) << e.what;
        EXPECT_EQ(std::string(r->pscmd_disks[0].d_serial_num), sys.drives[0].serial) << e.what;
        mcall_free(r);

        e.write(path, "system name=x\ndrive wwn=12 bogus=1\n");
        for (int i = 0; i < 2; i++) {  // broken: every call fails, not only the first after the edit
            int rc = 0;
            r = show(0, &rc);
            EXPECT_NE(rc, 0) << e.what;
            mcall_free(r);
        }
        e.write(path, sys.render());  // mended
        int rc = 1;
        r = show(0, &rc);
        EXPECT_EQ(rc, 0) << e.what;
        mcall_free(r);
    }
    // Moving the file away and then back must be seen at the next call in both directions.
    ASSERT_EQ(rename((dir + "/system.conf").c_str(), (dir + "/system.conf.old").c_str()), 0);
    int rc = 0;
    mcall_free(show(0, &rc));
    EXPECT_NE(rc, 0);  // no description: the calls fail until it is back
    mcall_free(show(0, &rc));
    EXPECT_NE(rc, 0);
    ASSERT_EQ(rename((dir + "/system.conf.old").c_str(), (dir + "/system.conf").c_str()), 0);
    mcall_free(show(0, &rc));
    EXPECT_EQ(rc, 0);
}

// Files written beside the description (logs kept in the system's directory) fill the watch's
// queue; an edit behind a full queue must still be seen at the next call.
TEST_F(SystemTest, EditBehindManyOtherWritesIsSeen)
{
    add_drive(0xA, 0, 1);
    mcall_free(show());
    // The first 300 new files fill the watch before drive B is added, and the 300 appends after it
    // add more writes. Drive B's edit therefore sits between two batches of unrelated writes.
    for (int i = 0; i < 300; i++)
        std::ofstream(dir + "/beside." + std::to_string(i)) << i;
    add_drive(0xB, 0, 1);
    for (int i = 0; i < 300; i++)
        std::ofstream(dir + "/beside." + std::to_string(i), std::ios::app) << i;
    pdscmd_t *r = show();
    EXPECT_EQ(r->pscmd_count, 2u);
    mcall_free(r);
}

TEST_F(SystemTest, BrokenDescriptionFailsCallsWithItsLine)
{
    vlk::sim::write_file_atomic(dir + "/system.conf", "system name=x\ndrive wwn=12 bogus=1\n");
    int rc = 0;
    pdscmd_t *r = show(0, &rc);
    EXPECT_NE(rc, 0);
    EXPECT_STREQ(r->mc.mc_ertxt, "line 2: drive: unknown field \"bogus\"");
    mcall_free(r);
}

TEST_F(SystemTest, CallsGoThroughTheirEntryPoint)
{
    // This opcode is refused by vlkcall with a text that names vlkmcall. Through vlkmcall the same
    // request returns two JBODs.
    auto *req = static_cast<showjbod_t *>(mcall_alloc(MCJB_SHOW, sizeof(showjbod_t)));
    EXPECT_NE(vlkcall(&req), 0);
    EXPECT_STREQ(req->mc.mc_ertxt, "opcode 198 must go through vlkmcall");
    ASSERT_EQ(vlkmcall(&req), 0);
    ASSERT_EQ(req->showjbod_count, 2u);
    EXPECT_EQ(req->showjbod_jbods[1].jb_id, 3u);
    EXPECT_EQ(std::string(req->showjbod_jbods[1].jb_astate.js_prod_rev, 4), "5.01");
    mcall_free(req);
    // The request has room for only the mcall_t header and not for a sysinfo_t, so the call is
    // refused as too small.
    auto *small = static_cast<sysinfo_t *>(mcall_alloc(MC_SYSINFO, sizeof(mcall_t)));
    EXPECT_NE(vlkcall(&small), 0);
    EXPECT_NE(std::string(small->mc.mc_ertxt).find("too small"), std::string::npos);
    mcall_free(small);
}

TEST_F(SystemTest, FaultsFireOnceNTimesOrAlways)
{
    // Frees the request whatever the outcome and reports whether the call failed.
    auto fails = [&] {
        int rc;
        pdscmd_t *r = show(0, &rc);
        mcall_free(r);
        return rc != 0;
    };
    // times=1 fires once and then stops; times=3 fires on exactly three calls.
    add_fault("op=mcall:MCPD_SHOW_DIRECT times=1");
    EXPECT_TRUE(fails());
    EXPECT_FALSE(fails());
    clear_faults();
    add_fault("op=mcall:MCPD_SHOW_DIRECT times=3");
    EXPECT_TRUE(fails());
    EXPECT_TRUE(fails());
    EXPECT_TRUE(fails());
    EXPECT_FALSE(fails());
    clear_faults();
    add_fault("op=mcall:MCPD_SHOW_DIRECT node=1");  // another node's fault
    EXPECT_FALSE(fails());
    // A fault with no times fires on every call until the faults are cleared.
    add_fault("op=mcall:MCPD_SHOW_DIRECT text=\"always down\"");
    for (int i = 0; i < 5; i++)
        EXPECT_TRUE(fails());
    clear_faults();
    EXPECT_FALSE(fails());
    // The value times=many cannot be read as a count, so every call fails until the file is
    // mended.
    vlk::sim::write_file_atomic(dir + "/faults.conf", "fault op=x times=many\n");
    EXPECT_TRUE(fails());  // a broken faults file fails with its reason, at every call
    EXPECT_TRUE(fails());
    std::ofstream(dir + "/faults.conf", std::ios::trunc) << "";  // mended in place
    EXPECT_FALSE(fails());
    std::ofstream(dir + "/faults.conf", std::ios::app) << "fault op=mcall:MCPD_SHOW_DIRECT times=1\n";
    EXPECT_TRUE(fails());  // a fault appended in place fires at the next call
    EXPECT_FALSE(fails());
}

TEST_F(SystemTest, FaultUsesAreSharedBetweenProcesses)
{
    // The two uses are counted across resets of the platform. The first two opens fail with 0, and
    // the open made after the second reset succeeds with 1.
    add_fault("op=sc_open times=2");
    EXPECT_EQ(sc_open_try(), 0);
    vlk::reset_platform();  // another process of the same system
    EXPECT_EQ(sc_open_try(), 0);
    vlk::reset_platform();
    EXPECT_EQ(sc_open_try(), 1);
}

TEST_F(SystemTest, WaitForMasterBlocksUntilThisNodeIsMaster)
{
    set_node(1);
    // The 300 ms checks show only that the wait has not returned at that moment.
    auto waited = std::async(std::launch::async, [] { wait_for_this_node_master(); });
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    sys.system.name = "renamed";  // a change that does not make node 1 master
    write_system();
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    sys.system.master = 1;
    write_system();
    EXPECT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Strings, CopyAndCompareHelpers)
{
    char buf[4];
    // The copy keeps at most size-1 characters and ends them with a terminator, so "abcdef" in 4
    // bytes becomes "abc".
    vlk_strncpy(buf, "abcdef", sizeof(buf));
    EXPECT_STREQ(buf, "abc");
    vlk_strncpy(buf, "", sizeof(buf));
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(vlk_strncmp("abcX", "abcY", 3), 0);
    EXPECT_NE(vlk_strcmp("abc", "abcd"), 0);
    EXPECT_STREQ(findtext(disk_state_xlat, 0), "invalid");
    // A value missing from the table gives "unknown".
    EXPECT_STREQ(findtext(disk_state_xlat, 77), "unknown");
    EXPECT_STREQ(ext_findtext(sys_series_xlat, 3, 0), "VS-400");
}

TEST(Description, RendersWhatItParses)
{
    // Quoted values keep their spaces, and history=64k parses to 65536.
    auto sd = vlk::sim::SystemDescription::parse(
        "system name=\"my system\" id=7 serial=S1 master=1\nnode id=0\nnode id=1\n"
        "cage id=2 fw_a=1.0 fw_b=1.1\n"
        "drive wwn=502000A000000001 id=3 product=P vendor=V serial=\"S N\" history=64k end=error\n");
    // Rendering after a reparse gives the same text as the first render, so parse and render
    // agree.
    auto again = vlk::sim::SystemDescription::parse(sd.render());
    EXPECT_EQ(again.render(), sd.render());
    EXPECT_EQ(again.system.name, "my system");
    EXPECT_EQ(again.drives[0].history, 65536u);
    EXPECT_EQ(again.drives[0].serial, "S N");
    EXPECT_EQ(again.drives[0].end, vlk::sim::EndOfHistory::Error);
    // Refused: a drive with no wwn, a wwn that is not hex, and node id=300.
    EXPECT_THROW(vlk::sim::SystemDescription::parse("drive id=1\n"), std::runtime_error);
    EXPECT_THROW(vlk::sim::SystemDescription::parse("drive wwn=XYZ\n"), std::runtime_error);
    EXPECT_THROW(vlk::sim::SystemDescription::parse("node id=300\n"), std::runtime_error);
}

TEST(Description, PositionsAreDecimal)
{
    // Leading zeros do not make a value octal: "010" is 10, and "08" and "09" are 8 and 9.
    auto sd = vlk::sim::SystemDescription::parse("cage id=010\ndrive wwn=1 cage=010 mag=08 slot=09\n");
    ASSERT_EQ(sd.drives.size(), 1u);
    EXPECT_EQ(sd.cages[0].id, 10u);
    EXPECT_EQ(sd.drives[0].cage, 10u);
    EXPECT_EQ(sd.drives[0].mag, 8u);
    EXPECT_EQ(sd.drives[0].slot, 9u);
    // A hex prefix is refused in a position.
    EXPECT_THROW(vlk::sim::SystemDescription::parse("drive wwn=1 slot=0x3\n"), std::runtime_error);
}
