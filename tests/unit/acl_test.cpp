// The Application Client page: content rules, page bytes, kept values, the one retry.
#include <gtest/gtest.h>

#include <cstring>

#include "capture.h"
#include "env_guard.h"
#include "core/settings.h"
#include "sim/file_util.h"
#include "sim/sim_pieces.h"
#include "sim_fixture.h"
#include "stamp/acl.h"

using namespace wuxo_test;

class AclTest : public SimTest {
protected:
    const uint64_t W = 0x502000A000000001;
    disk_t pd{};
    status_t status = -99;
    std::vector<std::string> msgs;
    EnvGuard env;  // TZ back as it was after the test

    void SetUp() override
    {
        SimTest::SetUp();
        env.set("TZ", "UTC");
        auto &d = add_drive(W, 0, 1);
        d.cage = 3;
        d.mag = 5;
        d.slot = 1;
        d.fw = "KB03";
        write_system();
    }
    void stamp(const char *cause)
    {
        write_system();
        vlk::sim::fill_disk_record(sys.drives[0], &pd);
        msgs = log_messages(capture_stdout([&] { status = write_acl(&pd, cause); }));
    }
    std::string received() { return vlk::sim::read_file_if_exists(dir + "/drives/502000A000000001/acl_last.bin"); }
    std::string content()
    {
        for (auto &m : msgs)
            if (m.rfind("ACL content: ", 0) == 0)
                return m.substr(13);
        return "<none>";
    }
    // The page's text: each parameter's 252 bytes joined, up to the first zero byte.
    static std::string page_text(const std::string &page)
    {
        std::string text;
        for (size_t pos = 4; pos + 256 <= page.size(); pos += 256)
            text += page.substr(pos + 4, 252);
        return text.substr(0, text.find('\0'));
    }
    // Fills the system items with values of a chosen total length, then stops them refreshing.
    void preset_long_values(size_t each)
    {
        for (const char *k : {"SystemModel", "TimeStamp", "ChangeCause", "SystemPN", "SystemID", "SystemSN", "CageFW",
                              "VlkRev"}) {
            std::string v(each, 'v');
            set_acl_field(k, v.c_str(), (int)v.size());
        }
        add_fault("op=mcall:MC_SYSINFO");
        add_fault("op=mcall:MCJB_SHOW");
        add_fault("op=mcall:MC_VERSIONS");
    }
};

TEST_F(AclTest, FullStampContentAndPageBytes)
{
    clock.advance(1457067967 - clock.now());
    stamp("drive_fw");
    EXPECT_EQ(status, TE_PASS);
    std::string expect =
        "SystemModel:VS-400\tTimeStamp:2016-03-04_05:06:07_GMT\tChangeCause:drive_fw\tSystemPN:testsys\t"
        "SystemID:4242\tSystemSN:SYS01\tCageNum:3\tMagNum:5\tSlotNum:1\tDriveWWN:502000A000000001\t"
        "DriveBrFW:KB03\tCageFW:5.01/5.02\tVlkRev:4.2.1.118\t";
    EXPECT_EQ(content(), expect);
    std::string page = received();
    ASSERT_EQ(page.size(), 260u);
    EXPECT_EQ(page.substr(0, 8), std::string("\x0F\x00\x01\x00\x10\x00\x83\xFC", 8));
    EXPECT_EQ(page_text(page), expect);
    EXPECT_EQ(page.substr(8 + expect.size()), std::string(252 - expect.size(), '\0'));
    auto t = trace_lines(W);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_NE(t[0].find("cdb=4C014000000000010400 buflen=260 xfer=260 result=GOOD"), std::string::npos) << t[0];
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Number of bytes written 260 to ACL page"), 1);
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "num of par 1, buflen 260"), 1);
}

TEST_F(AclTest, ParameterCountAtTheEdges)
{
    // Without the system items: CageNum:3 MagNum:5 SlotNum:1 DriveWWN DriveBrFW, 70 characters.
    const size_t drive_items = std::string("CageNum:3\tMagNum:5\tSlotNum:1\tDriveWWN:502000A000000001\tDriveBrFW:KB03\t").size();
    struct Case {
        size_t content_len;
        int num_par;
        int buflen;
    } cases[] = {{251, 1, 260}, {252, 2, 516}, {503, 2, 516}, {504, 3, 772}, {1023, 5, 1284}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content_len);
        for (acl_tbl_entry_t *row = acl_tbl; row->key; row++) {
            free(row->value);
            row->value = nullptr;
        }
        clear_faults();
        add_fault("op=mcall:MC_SYSINFO");
        add_fault("op=mcall:MC_VERSIONS");
        add_fault("op=mcall:MCJB_SHOW");
        // Kept values of the system items make up the rest; an item is at most 127 characters.
        size_t rest = c.content_len - drive_items;
        if (c.content_len == 1023) {
            preset_long_values(200);  // far beyond 1023: cut
        } else {
            for (const char *k : {"SystemModel", "TimeStamp", "ChangeCause", "SystemPN"}) {
                size_t item = std::min<size_t>(rest, 127);
                if (item == 0)
                    break;
                std::string v(item - strlen(k) - 2, 'm');
                set_acl_field(k, v.c_str(), (int)v.size());
                rest -= item;
            }
            ASSERT_EQ(rest, 0u);
        }
        stamp("x");
        std::string page = received();
        std::string text = page_text(page);
        EXPECT_EQ(text.size(), c.content_len);
        // The log line carries the content, cut like every log message.
        EXPECT_EQ(content(), text.substr(0, 511 - strlen("ACL content: ")));
        ASSERT_EQ(page.size(), (size_t)c.buflen);
        EXPECT_EQ(std::count(msgs.begin(), msgs.end(),
                             "num of par " + std::to_string(c.num_par) + ", buflen " + std::to_string(c.buflen)),
                  1);
        EXPECT_EQ((unsigned char)page[2] * 256 + (unsigned char)page[3], c.buflen - 4);
        // The last parameter's data is zero after the content's end.
        size_t last = 4 + (size_t)(c.num_par - 1) * 256;
        size_t used = c.content_len - (size_t)(c.num_par - 1) * 252;
        EXPECT_EQ(page.substr(last + 4 + used), std::string(252 - used, '\0'));
        EXPECT_EQ((unsigned char)page[last + 1], c.num_par - 1);
    }
}

TEST_F(AclTest, FailingSystemInformationFirstLeavesTheSystemItemsOut)
{
    add_fault("op=mcall:MC_SYSINFO times=1");
    stamp("admitpd");
    EXPECT_EQ(content().rfind("CageNum:3\t", 0), 0u) << content();
    EXPECT_EQ(content().find("ChangeCause"), std::string::npos);
}

TEST_F(AclTest, LaterFailureKeepsTheEarlierTimeStampAndCause)
{
    clock.advance(1457067967 - clock.now());
    stamp("admitpd");
    clock.advance(3600);
    add_fault("op=mcall:MC_SYSINFO");
    stamp("drive_fw");
    EXPECT_NE(content().find("TimeStamp:2016-03-04_05:06:07_GMT\tChangeCause:admitpd\t"), std::string::npos)
        << content();
}

TEST_F(AclTest, CageNotListedKeepsTheEarlierCageFirmware)
{
    stamp("admitpd");  // cage 3: 5.01/5.02
    sys.drives[0].cage = 9;
    stamp("admitpd");
    EXPECT_NE(content().find("CageNum:9\t"), std::string::npos);
    EXPECT_NE(content().find("CageFW:5.01/5.02\t"), std::string::npos);
}

TEST_F(AclTest, SetFieldIgnoresUnknownKeysAndReplacesValues)
{
    set_acl_field("NoSuchKey", "x", 1);
    for (acl_tbl_entry_t *row = acl_tbl; row->key; row++)
        EXPECT_EQ(row->value, nullptr);
    set_acl_field("VlkRev", "first", 5);
    set_acl_field("VlkRev", "second-value", 6);
    EXPECT_STREQ(acl_tbl[12].value, "second");
    EXPECT_EQ(acl_tbl[13].key, nullptr);
}

TEST_F(AclTest, NoPrimaryPathSendsNothing)
{
    sys.drives[0].path = false;
    stamp("admitpd");
    EXPECT_EQ(status, TE_NOPATH);
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(),
                         "Error writing ACL page. Drive: 502000A000000001. Message: no path to disk"),
              1);
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_TRUE(trace(W).empty());
}

TEST_F(AclTest, FirstSendFailsRetrySucceeds)
{
    add_fault("op=docdb:logselect times=1 sense=06/29/00");
    stamp("admitpd");
    EXPECT_EQ(status, TE_CHKCOND);  // the first send's status
    EXPECT_EQ(clock.sleeps(), std::vector<unsigned>{10});
    EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(), [](auto &m) { return m.rfind("Number of bytes written", 0) == 0; }),
              1);
    EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(), [](auto &m) { return m.rfind("Error writing", 0) == 0; }), 0);
    EXPECT_EQ(trace_lines(W).size(), 2u);
    EXPECT_FALSE(received().empty());
}

TEST_F(AclTest, BothSendsFailNoThirdAttempt)
{
    add_fault("op=docdb:logselect times=2 sense=06/29/00");
    stamp("admitpd");
    EXPECT_EQ(status, TE_CHKCOND);
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(),
                         "Error writing ACL page. Drive: 502000A000000001. Message: Check Condition Unit Attention: "
                         "Power on, reset, or bus device reset occurred (sense 06/29/00)"),
              1);
    EXPECT_EQ(trace_lines(W).size(), 2u);
    EXPECT_TRUE(received().empty());
}
