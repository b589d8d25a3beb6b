// The Application Client page: content rules, page bytes, kept values, the one retry.
#include <gtest/gtest.h>

#include <cstring>

#include "capture.h"
#include "core/settings.h"
#include "sim/file_util.h"
#include "sim/sim_backend.h"
#include "sim_fixture.h"
#include "stamp/acl.h"

using namespace wuxo_test;

class AclTest : public SimTest {
protected:
    // The drive's WWN; its hex form names the drive's directory in the simulation and appears as
    // the DriveWWN item.
    const uint64_t W = 0x5000000000000001;
    disk_t pd{};
    status_t status = -99;
    std::vector<std::string> msgs;

    void SetUp() override
    {
        SimTest::SetUp();
        // Setting TZ to UTC and calling tzset makes any local-time conversion in the code under
        // test give UTC, so the GMT time stamp text does not depend on the host.
        setenv("TZ", "UTC", 1);
        tzset();
        // The drive sits on nodes 0 and 1. The cage, magazine, slot and firmware set here reappear
        // as CageNum:3, MagNum:5, SlotNum:1 and DriveBrFW:KB03 in the content.
        auto &d = add_drive(W, 0, 1);
        d.cage = 3;
        d.mag = 5;
        d.slot = 1;
        d.fw = "KB03";
        write_system();
    }
    void stamp(const char *cause)
    {
        // Writing the system first lets a change a test made to sys.drives (cage, path) reach the
        // simulation before the disk record is built from it.
        write_system();
        vlk::sim::fill_disk_record(sys.drives[0], &pd);
        msgs = log_messages(capture_stdout([&] { status = write_acl(&pd, cause); }));
    }
    // The last page the simulated drive received; the test where both sends fail expects it empty.
    std::string received() { return vlk::sim::read_file_if_exists(dir + "/drives/5000000000000001/acl_last.bin"); }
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
        // Skips the 4-byte page header, then takes the 252 bytes after each 256-byte parameter's
        // own 4-byte header. A 1284-byte page gives pos 4, 260, 516, 772 and 1028, so 1260
        // characters; a trailing piece shorter than 256 is ignored.
        for (size_t pos = 4; pos + 256 <= page.size(); pos += 256)
            text += page.substr(pos + 4, 252);
        // With no zero byte, find gives npos and the whole text is returned.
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
        // With no times= limit these calls fail on every stamp, so the kept values are used as
        // they stand.
        add_fault("op=mcall:MC_SYSINFO");
        add_fault("op=mcall:MCJB_SHOW");
        add_fault("op=mcall:MC_VERSIONS");
    }
};

TEST_F(AclTest, FullStampContentAndPageBytes)
{
    // Moves the clock to the exact second the expected TimeStamp shows.
    clock.advance(1457067967 - clock.now());
    stamp("drive_fw");
    EXPECT_EQ(status, TE_PASS);
    std::string expect =
        "SystemModel:VS-400\tTimeStamp:2016-03-04_05:06:07_GMT\tChangeCause:drive_fw\tSystemPN:testsys\t"
        "SystemID:4242\tSystemSN:SYS01\tCageNum:3\tMagNum:5\tSlotNum:1\tDriveWWN:5000000000000001\t"
        "DriveBrFW:KB03\tCageFW:5.01/5.02\tVlkRev:4.2.1.118\t";
    EXPECT_EQ(content(), expect);
    std::string page = received();
    // Every parameter of the range 1000h-1004h, those past the content zero-filled.
    ASSERT_EQ(page.size(), 1284u);
    EXPECT_EQ(page.substr(0, 8), std::string("\x0F\x00\x05\x00\x10\x00\x83\xFC", 8));
    EXPECT_EQ(page_text(page), expect);
    // The content is shorter than 252, so all of it lies in the first parameter, whose remaining
    // bytes must be zero.
    EXPECT_EQ(page.substr(8 + expect.size(), 252 - expect.size()), std::string(252 - expect.size(), '\0'));
    for (int i = 1; i < 5; i++) {
        // Each later parameter's second header byte is its index i, so the five codes run in
        // order.
        EXPECT_EQ(page.substr(4 + i * 256, 4), std::string("\x10") + char(i) + "\x83\xFC");
        EXPECT_EQ(page.substr(8 + i * 256, 252), std::string(252, '\0'));
    }
    auto t = trace_lines(W);
    ASSERT_EQ(t.size(), 1u);
    // A single command carried the whole 1284-byte buffer.
    EXPECT_NE(t[0].find("cdb=4C014000000000050400 buflen=1284 xfer=1284 result=GOOD"), std::string::npos) << t[0];
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Number of bytes written 1284 to ACL page"), 1);
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "num of par 5, buflen 1284"), 1);
}

TEST_F(AclTest, ParameterCountAtTheEdges)
{
    // Without the system items: CageNum:3 MagNum:5 SlotNum:1 DriveWWN DriveBrFW, 70 characters.
    const size_t drive_items = std::string("CageNum:3\tMagNum:5\tSlotNum:1\tDriveWWN:5000000000000001\tDriveBrFW:KB03\t").size();
    // The lengths probe where the content plus one zero byte crosses a 252-byte parameter: one
    // parameter holds at most 251 characters and two hold 503, while 1023 plus the zero fits in
    // five.
    struct Case {
        size_t content_len;
        int num_par;  // the parameters the content fills
    } cases[] = {{251, 1}, {252, 2}, {503, 2}, {504, 3}, {1023, 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content_len);
        // Every row's kept value is freed and cleared so each case starts with none; the table
        // ends at the row whose key is null.
        for (acl_tbl_entry_t *row = acl_tbl; row->key; row++) {
            free(row->value);
            row->value = nullptr;
        }
        clear_faults();
        // Every system call fails, so the system items come only from the kept values set below.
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
                // An item is its key, ':', the value and a tab, hence item - strlen(k) - 2. For
                // 251, rest 181 gives SystemModel 127 (value 114) and then TimeStamp 54 (value
                // 43).
                std::string v(item - strlen(k) - 2, 'm');
                set_acl_field(k, v.c_str(), (int)v.size());
                rest -= item;
            }
            // Four items of at most 127 characters, 508 in all, must have covered rest.
            ASSERT_EQ(rest, 0u);
        }
        stamp("x");
        std::string page = received();
        std::string text = page_text(page);
        // For 1023, the more than 1600 characters offered are cut to 1023.
        EXPECT_EQ(text.size(), c.content_len);
        // The log line carries the content, cut like every log message.
        EXPECT_EQ(content(), text.substr(0, 511 - strlen("ACL content: ")));
        ASSERT_EQ(page.size(), 1284u);
        EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "num of par 5, buflen 1284"), 1);
        // Bytes 2-3 hold, big-endian, the page length after its 4-byte header: 1280 = 5 × 256.
        EXPECT_EQ((unsigned char)page[2] * 256 + (unsigned char)page[3], 1280);
        // The last parameter the content fills is zero after the content's end, and so is every later one.
        size_t last = 4 + (size_t)(c.num_par - 1) * 256;
        size_t used = c.content_len - (size_t)(c.num_par - 1) * 252;
        EXPECT_EQ(page.substr(last + 4 + used, 252 - used), std::string(252 - used, '\0'));
        // The second header byte of the last filled parameter is its index.
        EXPECT_EQ((unsigned char)page[last + 1], c.num_par - 1);
        for (int i = c.num_par; i < 5; i++)
            EXPECT_EQ(page.substr(8 + (size_t)i * 256, 252), std::string(252, '\0')) << "parameter " << i;
    }
}

// The drive keeps every parameter a list leaves out: a shorter stamp must still leave nothing of a
// longer earlier one readable in the page.
TEST_F(AclTest, ShorterStampLeavesNothingOfALongerOneInThePage)
{
    preset_long_values(100);  // about 700 characters: three parameters of text
    stamp("long");
    // acl_page.bin is the page the drive keeps, while acl_last.bin is the last page it received.
    std::string stored_page = vlk::sim::read_file_if_exists(dir + "/drives/5000000000000001/acl_page.bin");
    // More than 504 characters means the text reaches the third parameter.
    ASSERT_GT(page_text(stored_page).size(), 504u);

    // With the kept values gone and the faults from preset_long_values still active, the second
    // stamp has no system items to fall back on.
    for (acl_tbl_entry_t *row = acl_tbl; row->key; row++) {
        free(row->value);
        row->value = nullptr;
    }
    stamp("short");
    std::string text = content();
    ASSERT_LT(text.size(), 252u);
    stored_page = vlk::sim::read_file_if_exists(dir + "/drives/5000000000000001/acl_page.bin");
    std::string all_text;
    // Unlike page_text, this keeps zero bytes, so all 1260 text bytes are checked.
    for (size_t pos = 4; pos + 256 <= stored_page.size(); pos += 256)
        all_text += stored_page.substr(pos + 4, 252);
    EXPECT_EQ(all_text, text + std::string(all_text.size() - text.size(), '\0'));
}

TEST_F(AclTest, FailingSystemInformationFirstLeavesTheSystemItemsOut)
{
    // Only the first system information call fails. With nothing kept yet, the stamp has no system
    // items, not even the cause it was given.
    add_fault("op=mcall:MC_SYSINFO times=1");
    stamp("admitpd");
    EXPECT_EQ(content().rfind("CageNum:3\t", 0), 0u) << content();
    EXPECT_EQ(content().find("ChangeCause"), std::string::npos);
}

TEST_F(AclTest, LaterFailureKeepsTheEarlierTimeStampAndCause)
{
    clock.advance(1457067967 - clock.now());
    stamp("admitpd");
    // An hour later, with system information failing, neither the new time nor the cause
    // "drive_fw" is used.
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
    // The length argument 6, not the string's length, decides the stored value: "second".
    set_acl_field("VlkRev", "second-value", 6);
    // The thirteen items in content order put VlkRev at index 12 and the null-key terminator at
    // 13.
    EXPECT_STREQ(acl_tbl[12].value, "second");
    EXPECT_EQ(acl_tbl[13].key, nullptr);
}

TEST_F(AclTest, NoPrimaryPathSendsNothing)
{
    sys.drives[0].path = false;
    stamp("admitpd");
    EXPECT_EQ(status, TE_NOPATH);
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(),
                         "Error writing ACL page. Drive: 5000000000000001. Message: no path to disk"),
              1);
    // No sleep and no trace: the missing path stops the stamp before any send or retry wait.
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_TRUE(trace(W).empty());
}

TEST_F(AclTest, FirstSendFailsRetrySucceeds)
{
    // Only the first send fails, so the retry after the 10-second wait succeeds.
    add_fault("op=docdb:logselect times=1 sense=06/29/00");
    stamp("admitpd");
    EXPECT_EQ(status, TE_CHKCOND);  // the first send's status
    EXPECT_EQ(clock.sleeps(), std::vector<unsigned>{10});
    // Only the successful send logs the bytes written, and the first failure logs no error.
    EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(), [](auto &m) { return m.rfind("Number of bytes written", 0) == 0; }),
              1);
    EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(), [](auto &m) { return m.rfind("Error writing", 0) == 0; }), 0);
    EXPECT_EQ(trace_lines(W).size(), 2u);
    EXPECT_FALSE(received().empty());
}

TEST_F(AclTest, BothSendsFailNoThirdAttempt)
{
    // Fails both the send and its single retry.
    add_fault("op=docdb:logselect times=2 sense=06/29/00");
    stamp("admitpd");
    EXPECT_EQ(status, TE_CHKCOND);
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(),
                         "Error writing ACL page. Drive: 5000000000000001. Message: Check Condition Unit Attention: "
                         "Power on, reset, or bus device reset occurred (sense 06/29/00)"),
              1);
    EXPECT_EQ(trace_lines(W).size(), 2u);
    EXPECT_TRUE(received().empty());
}
