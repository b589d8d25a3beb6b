// Dump file names and the removal of a node's previous dump.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "capture.h"
#include "collect/dumpfile.h"
#include "core/settings.h"
#include "record/prtable.h"
#include "sim_fixture.h"

using namespace wuxo_test;

class DumpFileTest : public SimTest {
protected:
    // The identity fields the dump name is built from.
    disk_t pd{};
    // The record key: the WWN in hex.
    const char *K = "502000A000000001";
    void SetUp() override
    {
        SimTest::SetUp();
        pd.d_wwn = 0x502000A000000001;
        snprintf(pd.d_vendor_id, sizeof(pd.d_vendor_id), "SEAGATE");
        snprintf(pd.d_serial_num, sizeof(pd.d_serial_num), "Z1Z2Z3Z4");
        snprintf(pd.d_devid, sizeof(pd.d_devid), "PRODUCT000000001");
        pd.d_port[0] = port_t{1, 0, true};
        pd.d_port[1] = port_t{2, 1, true};
    }
    void touch(const std::string &name) { std::ofstream(dump_dir + name) << "dump"; }
    // get_logdump_fname writes the full path; dropping dump_dir's length leaves the bare name, as
    // dumps() lists it.
    std::string name_at(time_t t)
    {
        char fname[128];
        get_logdump_fname(&pd, fname, t);
        return std::string(fname).substr(dump_dir.size());
    }
};

TEST_F(DumpFileTest, NameFollowsTheFormat)
{
    char fname[128];
    // The name joins system serial, vendor, UDU, drive serial, product and the GMT form of the
    // given time with underscores.
    get_logdump_fname(&pd, fname, 1457067967);
    EXPECT_EQ(std::string(fname), dump_dir + "SYS01_SEAGATE_UDU_Z1Z2Z3Z4_PRODUCT000000001_2016-03-04_05:06:07_GMT");
}

// Identity fields are the platform's: a separator or a control byte in one must neither lead the
// dump out of the directory nor make every pull of the drive fail.
TEST_F(DumpFileTest, BytesThatCannotStandInANameAreReplaced)
{
    // '/' and control bytes (newline, 0x7f) become '-', so "../../../" turns into "..-..-..-" with
    // no separator left. Spaces, dots and a bare ".." are kept.
    struct Case {
        const char *sys, *vendor, *serial, *product, *name;
    } cases[] = {
        {"../../../", "SEAGATE", "Z1Z2Z3Z4", "PRODUCT000000001",
         "..-..-..-_SEAGATE_UDU_Z1Z2Z3Z4_PRODUCT000000001_2016-03-04_05:06:07_GMT"},
        {"SYS01", "SEA/GATE", "Z1/Z2\nZ3", "PROD\x7fUCT/", "SYS01_SEA-GATE_UDU_Z1-Z2-Z3_PROD-UCT-_2016-03-04_05:06:07_GMT"},
        {"SYS 01", "SEAGATE ", "Z1.Z2", "..", "SYS 01_SEAGATE _UDU_Z1.Z2_.._2016-03-04_05:06:07_GMT"},  // kept as they are
    };
    for (const Case &c : cases) {
        // sys_sn is the global system serial that leads every name.
        snprintf(sys_sn, sizeof(sys_sn), "%s", c.sys);
        snprintf(pd.d_vendor_id, sizeof(pd.d_vendor_id), "%s", c.vendor);
        snprintf(pd.d_serial_num, sizeof(pd.d_serial_num), "%s", c.serial);
        snprintf(pd.d_devid, sizeof(pd.d_devid), "%s", c.product);
        char fname[128];
        get_logdump_fname(&pd, fname, 1457067967);
        EXPECT_EQ(std::string(fname), dump_dir + c.name);
        // The removal by serial number finds what the pull wrote.
        touch(c.name);
        capture_stdout([&] { remove_log_file(pd.d_serial_num, pd.d_devid); });
        EXPECT_TRUE(dumps().empty()) << c.name;
    }
}

TEST_F(DumpFileTest, RemovalBySerialDeletesOnlyThisDrivesDumps)
{
    touch("SYS01_SEAGATE_UDU_Z1Z2Z3Z4_PRODUCT000000001_2016-03-04_05:06:07_GMT");
    touch("Unknown_SEAGATE_UDU_Z1Z2Z3Z4_PRODUCT000000001_2015-01-01_00:00:00_GMT");
    touch("SYS01_SEAGATE_UDU_Z1Z2Z3Z4X_PRODUCT000000001_2016-03-04_05:06:07_GMT");  // longer serial
    touch("SYS01_SEAGATE_UDU_AZ1Z2Z3Z4_PRODUCT000000001_2016-03-04_05:06:07_GMT");  // contains it
    touch("SYS01_SEAGATE_UDU_Z1Z2Z3Z4_1_PRODUCT000000001_2016-03-04_05:06:07_GMT");  // serial "Z1Z2Z3Z4_1"
    touch("SYS01_SEAGATE_UDU_Z1Z2Z3Z4_PRODUCT000000002_2016-03-04_05:06:07_GMT");  // another product
    touch("SYS01_SEAGATE_UDU_Z1Z2Z3Z4_PRODUCT000000001_2016-03-05_05:06:07_GMT.part");  // left by a kill
    touch("notes-Z1Z2Z3Z4.txt");
    // Only names whose serial and product fields match exactly are removed. That takes the first
    // two (whatever their system serial) and the .part file. A longer serial, one containing it,
    // "Z1Z2Z3Z4_1", another product and a non-dump file all stay.
    auto msgs = log_messages(capture_stdout([&] { remove_log_file("Z1Z2Z3Z4", "PRODUCT000000001"); }));
    // One log line per removed file.
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Remove using serial number"), 3);
    EXPECT_EQ(dumps(), (std::vector<std::string>{"SYS01_SEAGATE_UDU_AZ1Z2Z3Z4_PRODUCT000000001_2016-03-04_05:06:07_GMT",
                                                 "SYS01_SEAGATE_UDU_Z1Z2Z3Z4X_PRODUCT000000001_2016-03-04_05:06:07_GMT",
                                                 "SYS01_SEAGATE_UDU_Z1Z2Z3Z4_1_PRODUCT000000001_2016-03-04_05:06:07_GMT",
                                                 "SYS01_SEAGATE_UDU_Z1Z2Z3Z4_PRODUCT000000002_2016-03-04_05:06:07_GMT",
                                                 "notes-Z1Z2Z3Z4.txt"}));
}

TEST_F(DumpFileTest, EmptySerialDeletesNothing)
{
    touch("SYS01_SEAGATE_UDU_Z1Z2Z3Z4_PRODUCT000000001_2016-03-04_05:06:07_GMT");
    auto msgs = log_messages(capture_stdout([&] { remove_log_file("", "PRODUCT000000001"); }));
    // An empty serial is refused before the directory is read.
    EXPECT_EQ(msgs, std::vector<std::string>{"Not removing log files by an empty serial number"});
    EXPECT_EQ(dumps().size(), 1u);
}

TEST_F(DumpFileTest, MissingDirectoryIsReported)
{
    remove_tree(dump_dir);
    auto msgs = log_messages(capture_stdout([&] { remove_log_file("Z1Z2Z3Z4", "PRODUCT000000001"); }));
    EXPECT_EQ(msgs, std::vector<std::string>{"Couldn't open log dir: " + dump_dir});
}

TEST_F(DumpFileTest, RemovalThroughTheRecordClearsThisNodesTime)
{
    // A node's time sits at the index whose pair entry holds that node's number, so {1,0} puts
    // node 0 at index 1 (2000).
    log_rec_t rec{{1, 0}, {1000, 2000}};
    capture_stdout([&] { set_pr_table_entry_wuxo(K, &rec, sizeof(rec)); });
    touch(name_at(2000));   // this node's (node 0 is pair 1)
    touch(name_at(1000));   // the other node's
    touch(name_at(1500));   // a partial dump of a failed pull
    // A status of 0 means the record was read. Only the dump named by this node's 2000 goes, and
    // that time is cleared both in rec and in the stored record. The other node's 1000 and the
    // 1500 file are untouched.
    auto msgs = log_messages(capture_stdout([&] { remove_stale_log(0, K, &rec, sizeof(rec), &pd); }));
    EXPECT_EQ(msgs, std::vector<std::string>{"Removing old file using PR"});
    EXPECT_EQ(dumps(), (std::vector<std::string>{name_at(1000), name_at(1500)}));
    EXPECT_EQ(rec.time[1], 0);
    EXPECT_EQ(rec.time[0], 1000);
    log_rec_t stored{};
    vlk_u32 len = sizeof(stored);
    capture_stdout([&] { read_pr_table_wuxo(K, &stored, &len); });
    EXPECT_EQ(stored.time[1], 0);
    EXPECT_EQ(stored.time[0], 1000);
}

TEST_F(DumpFileTest, RecordedDumpDeletedByHandFallsBackToTheSerial)
{
    // Here node 0's time, 1000, is at index 0, and no file bears that name.
    log_rec_t rec{{0, 1}, {1000, 0}};
    capture_stdout([&] { set_pr_table_entry_wuxo(K, &rec, sizeof(rec)); });
    touch(name_at(1500));
    auto msgs = log_messages(capture_stdout([&] { remove_stale_log(0, K, &rec, sizeof(rec), &pd); }));
    // The recorded file does not exist, so the error is logged and the serial search then removes
    // the 1500 dump.
    std::vector<std::string> expect = {"Removing old file using PR", "Error accessing file " + dump_dir + name_at(1000) + ".",
                                       "Remove using serial number"};
    EXPECT_EQ(msgs, expect);
    EXPECT_TRUE(dumps().empty());
    EXPECT_EQ(rec.time[0], 1000);  // the record keeps its time
}

TEST_F(DumpFileTest, NoPairSearchesBySerial)
{
    // Both times are zero, so no dump is recorded and the serial search runs at once.
    log_rec_t rec{{0, 1}, {0, 0}};
    touch(name_at(1000));
    auto msgs = log_messages(capture_stdout([&] { remove_stale_log(0, K, &rec, sizeof(rec), &pd); }));
    EXPECT_EQ(msgs, std::vector<std::string>{"Remove using serial number"});
    EXPECT_TRUE(dumps().empty());
}

// A repository that did not answer says nothing about the drive's dumps: the one it recorded may
// be the only history the drive has left.
TEST_F(DumpFileTest, FailedRecordReadRemovesNothing)
{
    log_rec_t rec{{0, 1}, {0, 0}};
    touch(name_at(1000));
    // A read status of -1 removes nothing, not even by serial.
    auto msgs = log_messages(capture_stdout([&] { remove_stale_log(-1, K, &rec, sizeof(rec), &pd); }));
    EXPECT_EQ(msgs, std::vector<std::string>{"Record of 502000A000000001 not read: no old file removed"});
    EXPECT_EQ(dumps(), std::vector<std::string>{name_at(1000)});
}
