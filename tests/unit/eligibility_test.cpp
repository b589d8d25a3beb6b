// Drive validity and eligibility: exclusion list, feature query, model list.
#include <gtest/gtest.h>

#include <cstring>

#include "capture.h"
#include "collect/eligibility.h"
#include "sim/sim_pieces.h"
#include "sim_fixture.h"

using namespace wuxo_test;

// disk_valid returns 1 for ids 0 and 4095 and returns 0 for 4096 and for the two largest 32-bit
// values. Each case streams its id into the failure message, so a failing row can be told apart.
TEST(DiskValid, IdsUpTo4095AreValid)
{
    struct Case {
        vlk_u32 id;
        int valid;
    } cases[] = {{0, 1}, {4095, 1}, {4096, 0}, {0xFFFFFFFE, 0}, {0xFFFFFFFF, 0}};
    for (auto c : cases) {
        // The record is value-initialised, so d_id is the only field that differs between cases.
        disk_t d{};
        d.d_id = c.id;
        EXPECT_EQ(disk_valid(&d), c.valid) << c.id;
    }
}

// Only the characters at index 2 and 3 take part in the comparison. "XY09" is at most "KB10"
// although the first two characters differ. A one-digit "KB1" ranks above "KB00". Strings too
// short to reach index 2, such as "K" and "", compare as at most anything.
TEST(ProdRevLeq, ComparesTheThirdAndFourthCharacters)
{
    struct Case {
        const char *a, *b;
        bool leq;
    } cases[] = {{"KB00", "KB00", true}, {"KB01", "KB00", false}, {"KB00", "KB01", true},
                 {"XY09", "KB10", true}, {"KBZZ", "KB00", true}, {"KB1", "KB00", false},
                 {"K", "KB00", true},    {"", "KB00", true}};
    for (auto c : cases)
        EXPECT_EQ(prod_rev_leq(c.a, c.b), c.leq) << c.a << " vs " << c.b;
}

class EligibilityTest : public SimTest {
protected:
    // disk_wuxo only sees what this returns, so each variant of a drive below calls record again
    // after changing the DriveDesc.
    disk_t record(const vlk::sim::DriveDesc &d)
    {
        disk_t out;
        vlk::sim::fill_disk_record(d, &out);
        return out;
    }
};

// Row 0 of the disable table gives both the product and the firmware threshold. A drive matching
// the row exactly is refused, and the refusal is logged exactly once with both strings.
TEST_F(EligibilityTest, ExclusionListAtAndAboveTheThreshold)
{
    auto &d = add_drive(0x502000A000000001);
    d.product = disable[0][0];
    d.fw = disable[0][1];
    disk_t at = record(d);
    std::string out = capture_stdout([&] { EXPECT_FALSE(disk_wuxo(&at)); });
    EXPECT_EQ(count_lines_containing(out, std::string("Diabling WUXO: ") + disable[0][0] + " " + disable[0][1]), 1);

    d.fw = "KB01";  // one level above the row's threshold, and the product is in the model list
    disk_t above = record(d);
    // Once above the threshold, the drive is decided by the model list, which holds this product.
    EXPECT_TRUE(disk_wuxo(&above));
    d.fw = "KBXX";  // no digits: level 0, at most every threshold
    disk_t nodigits = record(d);
    EXPECT_FALSE(disk_wuxo(&nodigits));
}

// The exclusion list is consulted before anything else. A drive that both the feature query and
// the sid path would accept is still refused when a disable row matches it.
TEST_F(EligibilityTest, ExclusionWinsOverFeatureQueryAndModelList)
{
    auto &d = add_drive(0x502000A000000002);
    d.product = disable[3][0];
    d.fw = disable[3][1];
    d.sid = true;
    d.feature = true;
    // write_system follows the sid and feature settings so the simulated system answers the
    // feature query with them.
    write_system();
    disk_t r = record(d);
    EXPECT_FALSE(disk_wuxo(&r));
}

// For sid drives the feature query's answer replaces the model list. A yes admits an unlisted
// product, and a no refuses a listed one.
TEST_F(EligibilityTest, FeatureQueryDecidesForSidDrives)
{
    auto &d = add_drive(0x502000A000000003);
    d.product = "ZQ2000SATA6G0A01";  // not in the model list
    d.sid = true;
    d.feature = true;
    write_system();
    disk_t r = record(d);
    EXPECT_TRUE(disk_wuxo(&r));

    sys.drives[0].feature = false;
    sys.drives[0].product = "VX1000SAS12G0A01";  // in the model list, but the manager says no
    write_system();
    r = record(sys.drives[0]);
    EXPECT_FALSE(disk_wuxo(&r));

    sys.drives[0].feature = true;
    write_system();
    // times=1 makes only the first MCPD_SUPPORT_FEATURE call fail. r is reused unchanged, so the
    // second disk_wuxo succeeds only because it queries again.
    add_fault("op=mcall:MCPD_SUPPORT_FEATURE times=1");
    EXPECT_FALSE(disk_wuxo(&r));  // a failed query is not remembered
    EXPECT_TRUE(disk_wuxo(&r));
}

// A 15-character prefix of a listed product does not match. wuxo_model[31], the last of the 32
// entries, does match, so the scan runs to the end of the list.
TEST_F(EligibilityTest, ModelListNeedsTheWholeProductIdentifier)
{
    auto &d = add_drive(0x502000A000000004);
    d.product = "VX1000SAS12G0A0";  // a prefix of a listed product
    disk_t prefix = record(d);
    EXPECT_FALSE(disk_wuxo(&prefix));
    d.product = wuxo_model[31];
    disk_t last = record(d);
    EXPECT_TRUE(disk_wuxo(&last));
}

// These checks pin the table shapes. There are five disable rows, each a 16-character product and
// a 4-character firmware sharing its first two characters with row 0. Rows 0 to 2 end in "00" and
// rows 3 and 4 end in "01". A null row ends the table, and 32 model entries of 16 characters
// precede a null.
TEST(EligibilityTables, ShapesAsDeployed)
{
    for (int i = 0; i < 5; i++) {
        // The ASSERT stops the loop before strlen could be handed a null pointer.
        ASSERT_NE(disable[i][0], nullptr);
        EXPECT_EQ(strlen(disable[i][0]), 16u);
        EXPECT_EQ(strlen(disable[i][1]), 4u);
        EXPECT_EQ(std::string(disable[i][1]).substr(0, 2), std::string(disable[0][1]).substr(0, 2));
        EXPECT_EQ(std::string(disable[i][1]).substr(2), i < 3 ? "00" : "01");
    }
    EXPECT_EQ(disable[5][0], nullptr);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(strlen(wuxo_model[i]), 16u) << i;
    EXPECT_EQ(wuxo_model[32], nullptr);
}
