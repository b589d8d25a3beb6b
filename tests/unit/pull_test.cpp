// The error-history pull: CDB bytes, offsets, limits, and every failure in its order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include "capture.h"
#include "collect/dumpfile.h"
#include "collect/pull.h"
#include "core/settings.h"
#include "record/prtable.h"
#include "sim/file_util.h"
#include "sim/sim_pieces.h"
#include "sim_fixture.h"

using namespace wuxo_test;

// Fixture with one drive, W, added in SetUp. status starts at 99 so the tests can see that the
// pull set it, and ftime receives the pull's time.
class PullTest : public SimTest {
protected:
    const uint64_t W = 0x502000A000000001;
    disk_t pd{};
    int status = 99;
    time_t ftime = 0;
    std::vector<std::string> msgs;

    vlk::sim::DriveDesc &drive() { return sys.drives[0]; }
    void SetUp() override
    {
        SimTest::SetUp();
        add_drive(W, 0, 1);
    }
    // write_system publishes the simulated system so that the fresh disk record reflects the
    // drive's current settings. The pull's output is then captured into msgs.
    void pull()
    {
        write_system();
        vlk::sim::fill_disk_record(drive(), &pd);
        msgs = log_messages(capture_stdout([&] { status = wuxo_action(&pd, &ftime); }));
    }
    // Expects exactly one dump file. It returns "" when there is none instead of indexing an empty
    // list.
    std::string dump()
    {
        auto names = dumps();
        EXPECT_EQ(names.size(), 1u);
        return names.empty() ? "" : read(dump_dir + names[0]);
    }
    // The CDB bytes of each command the drive received.
    std::vector<std::string> cdbs()
    {
        // Takes the 20 characters after "cdb=" in each trace line of W, in the order the commands
        // were sent.
        std::vector<std::string> out;
        for (const auto &l : trace_lines(W)) {
            auto p = l.find("cdb=");
            out.push_back(l.substr(p + 4, 20));
        }
        return out;
    }
    std::string error_line()
    {
        // rfind(prefix, 0) == 0 is a prefix test: only a line that begins with the prefix counts.
        for (auto &m : msgs)
            if (m.rfind("Error dumping log. Drive: ", 0) == 0)
                return m;
        return "";
    }
};

TEST_F(PullTest, HistoryIsReadInPiecesAtRisingOffsets)
{
    drive().history = 600 * 1024;
    pull();
    ASSERT_EQ(status, 0);
    EXPECT_EQ(dump(), expected_history(drive()));
    // The five commands are the snapshot, three reads of up to 262144 bytes (614400 bytes needs
    // 262144 + 262144 + 90112) and the clear.
    EXPECT_EQ(cdbs(), (std::vector<std::string>{"3C3C0300000000000000", "3C1C8000000004000000",
                                                "3C1C8004000004000000", "3C1C8008000004000000",
                                                "3C1CFF08000004000000"}));
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Completing read. Total number of bytes read 614400."), 1);
    // The pull's time is the simulated clock's current time.
    EXPECT_EQ(ftime, clock.now());
    EXPECT_EQ(error_line(), "");
}

// Each thread keeps its pull's request from one pull to the next: a later pull must send the very
// bytes of a first one (the last pull's clear left its offset and length in the CDB), on this
// thread and on another.
TEST_F(PullTest, EveryPullSendsTheCommandsOfAFreshRequest)
{
    drive().history = 600 * 1024;
    pull();
    ASSERT_EQ(status, 0);
    const std::vector<std::string> first = cdbs();
    ASSERT_EQ(first.size(), 5u);
    clock.advance(1);  // a dump name of its own
    pull();
    ASSERT_EQ(status, 0);
    // The second thread writes status by reference; join() runs before status is checked, so the
    // check sees that thread's result.
    std::thread other([&] {
        clock.advance(1);
        pull();
    });
    other.join();
    ASSERT_EQ(status, 0);
    const std::vector<std::string> all = cdbs();
    // Three pulls of five commands each. i % 5 compares each command with the matching command of
    // the first pull.
    ASSERT_EQ(all.size(), 15u);
    for (size_t i = 0; i < all.size(); i++)
        EXPECT_EQ(all[i], first[i % 5]) << "command " << i;
    for (const std::string &name : dumps())
        EXPECT_EQ(read(dump_dir + name), expected_history(drive())) << name;
}

TEST_F(PullTest, SizeLimits)
{
    struct Case {
        const char *vendor;
        uint64_t history;
        size_t file_size;
        size_t reads;
    } cases[] = {
        {"SEAGATE", 1024 * 1024, 262144, 1},
        {"SEAGATEX", 1024 * 1024, 1024 * 1024, 5},     // not exactly "SEAGATE"
        {"VSIMDRV", 5 * 1024 * 1024, 4194304, 16},
        {"VSIMDRV", 262144, 262144, 2},               // a second read at 262144 transfers 0
        {"VSIMDRV", 1001, 1000, 1},                   // whole words only
        {"VSIMDRV", 0, 0, 1},
    };
    for (const Case &c : cases) {
        // The drives tree and earlier dumps are removed, and the clock moves on, so each case
        // starts fresh and dump() finds one file.
        remove_tree(dir + "/drives");
        for (auto &n : dumps())
            unlink((dump_dir + n).c_str());
        drive().vendor = c.vendor;
        drive().history = c.history;
        clock.advance(1);
        pull();
        SCOPED_TRACE(std::string(c.vendor) + " " + std::to_string(c.history));
        EXPECT_EQ(status, 0);
        std::string bytes = dump();
        EXPECT_EQ(bytes.size(), c.file_size);
        EXPECT_EQ(bytes, expected_history(drive()).substr(0, c.file_size));
        EXPECT_EQ(cdbs().size(), c.reads + 2);
    }
}

TEST_F(PullTest, ExactMultipleOfThePieceOnADriveThatFailsTheReadPastTheEnd)
{
    // Two full pieces, then a third read that the drive fails. That read is taken as the end:
    // status 0, the whole history is kept, and there are five commands.
    drive().history = 2 * 262144;
    drive().end = vlk::sim::EndOfHistory::Error;
    pull();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(dump(), expected_history(drive()));
    EXPECT_EQ(cdbs().size(), 5u);
}

TEST_F(PullTest, NoPrimaryPathSendsNothing)
{
    drive().path = false;
    pull();
    EXPECT_EQ(status, -1);
    // The pull fails while building the CDB, so nothing reaches the drive and no dump is written.
    EXPECT_EQ(error_line(), "Error dumping log. Drive: 502000A000000001. Message: Error initializing CDB: port missing.");
    EXPECT_TRUE(trace(W).empty());
    EXPECT_TRUE(dumps().empty());
}

TEST_F(PullTest, FailedSnapshotCreatesNoFile)
{
    add_fault("op=docdb:snapshot sense=04/44/00");
    pull();
    EXPECT_EQ(status, -1);
    EXPECT_EQ(error_line(),
              "Error dumping log. Drive: 502000A000000001. Message: Error creating new error history snapshot. Msg: "
              "Check Condition Hardware Error: Internal target failure (sense 04/44/00).");
    EXPECT_TRUE(dumps().empty());
    // Only the snapshot is in the trace: a failed snapshot is followed by no read and no clear.
    EXPECT_EQ(cdbs().size(), 1u);
}

TEST_F(PullTest, FailedFirstReadFailsThePullAndStillClears)
{
    add_fault("op=docdb:read nth=1 sense=03/11/00");
    pull();
    EXPECT_EQ(status, -1);
    EXPECT_EQ(error_line(),
              "Error dumping log. Drive: 502000A000000001. Message: Error transfering log data: Check Condition "
              "Medium Error: Unrecovered read error (sense 03/11/00).");
    EXPECT_TRUE(dumps().empty());  // nothing under a dump name, no temporary file left
    auto c = cdbs();
    // Three commands: the snapshot, the failed first read, and the clear, which is still sent.
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c.back().substr(0, 6), "3C1CFF");
}

// What a failed pull read is kept, under a name that can never pass for a whole dump.
TEST_F(PullTest, ReadThatFailsHavingTransferredPartOfAPieceKeepsAPartialDump)
{
    drive().history = 600 * 1024;
    // The second read fails after moving 4096 bytes. The partial dump holds the first piece plus
    // those 4096 bytes.
    add_fault("op=docdb:read nth=2 sense=03/11/00 xfer=4096");
    pull();
    EXPECT_EQ(status, -1);
    char fname[128];
    get_logdump_fname(&pd, fname, ftime);
    // get_logdump_fname gives a full path. Cutting off dump_dir leaves the file name that dumps()
    // lists.
    std::string partial = std::string(fname).substr(dump_dir.size()) + ".partial";
    EXPECT_EQ(dumps(), std::vector<std::string>{partial});
    EXPECT_EQ(read(dump_dir + partial), expected_history(drive()).substr(0, 262144 + 4096));
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Partial log kept in " + dump_dir + partial), msgs.end());
}

// Only the drive's own end-of-history answer after a full piece ends a pull: every other failure
// of a later read leaves a hole in the history, and a truncated dump must never pass for complete.
TEST_F(PullTest, ReadFailingAfterAFullPieceFailsThePullUnlessItIsTheEnd)
{
    struct Case {
        const char *name;
        const char *fault;
        int status;
        const char *text;
    } cases[] = {
        {"medium error", "sense=03/11/00", -1, "Check Condition Medium Error: Unrecovered read error (sense 03/11/00)"},
        {"not ready", "sense=02/04/00", -1, "(sense 02/04/00)"},
        {"snapshot released by another node", "sense=05/2C/00", -1, "(sense 05/2C/00)"},
        {"transport failure", "code=3 text=\"path timed out\"", -1, "path timed out"},
        {"invalid field in CDB: the end", "sense=05/24/00", 0, nullptr},
    };
    // Each case fails the second read of a 614400-byte history, so the first piece of 262144 bytes
    // is already in hand.
    drive().history = 600 * 1024;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_faults();
        remove_tree(dir + "/drives");
        add_fault(std::string("op=docdb:read nth=2 ") + c.fault);
        clock.advance(1);
        pull();
        EXPECT_EQ(status, c.status);
        if (c.status == 0) {
            // Only invalid field in CDB after a full piece ends the pull cleanly: the first piece
            // is kept under the dump's own name.
            EXPECT_EQ(dump(), expected_history(drive()).substr(0, 262144));
            EXPECT_EQ(error_line(), "");
            for (auto &n : dumps())
                unlink((dump_dir + n).c_str());
        } else {
            // The first piece is kept apart, never under the dump's own name.
            auto names = dumps();
            ASSERT_EQ(names.size(), 1u);
            EXPECT_EQ(names[0].substr(names[0].size() - 8), ".partial");
            EXPECT_EQ(read(dump_dir + names[0]), expected_history(drive()).substr(0, 262144));
            unlink((dump_dir + names[0]).c_str());
            EXPECT_NE(error_line().find(std::string("Error transfering log data: ")), std::string::npos);
            EXPECT_NE(error_line().find(c.text), std::string::npos) << error_line();
        }
        EXPECT_EQ(cdbs().back().substr(0, 6), "3C1CFF");  // the clear is still sent
    }
}

// Whatever takes the dump's name or its temporary name other than a regular file fails the pull
// at once, before any read: an open of a FIFO would block the daemon for good.
TEST_F(PullTest, NameTakenByAnythingButARegularFileFailsAtOnce)
{
    // Each case puts its obstacle at the dump name, or at that name plus ".part", before the pull.
    vlk::sim::fill_disk_record(drive(), &pd);
    struct Case {
        const char *what;
        const char *suffix;
        std::function<int(const std::string &)> make;
    } cases[] = {
        {"FIFO", "", [](const std::string &p) { return mkfifo(p.c_str(), 0600); }},
        {"FIFO under the temporary name", ".part", [](const std::string &p) { return mkfifo(p.c_str(), 0600); }},
        {"directory", "", [](const std::string &p) { return mkdir(p.c_str(), 0700); }},
        {"link to a directory", "", [&](const std::string &p) { return symlink(dir.c_str(), p.c_str()); }},
        {"dangling link under the temporary name", ".part",
         [&](const std::string &p) { return symlink((dir + "/nowhere").c_str(), p.c_str()); }},
        {"link to a device", "", [](const std::string &p) { return symlink("/dev/null", p.c_str()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The dump directory is rebuilt and the clock advanced, so no earlier case's obstacle or
        // dump is left under this case's name.
        remove_tree(dump_dir);
        mkdir(dump_dir.c_str(), 0777);
        remove_tree(dir + "/drives");
        clock.advance(1);
        char fname[128];
        // The name is computed from the clock after the advance, so it matches the name the pull
        // will try.
        get_logdump_fname(&pd, fname, clock.now());
        ASSERT_EQ(c.make(std::string(fname) + c.suffix), 0);
        pull();
        EXPECT_EQ(status, -1);
        // The message gives the dump name even when the obstacle is at the ".part" name.
        EXPECT_EQ(error_line(),
                  std::string("Error dumping log. Drive: 502000A000000001. Message: Failed to create file ") + fname + ".");
        EXPECT_EQ(cdbs().size(), 1u);  // the snapshot only
    }
}

TEST_F(PullTest, CompletePullLeavesOnlyTheFinalName)
{
    drive().history = 600 * 1024;
    pull();
    ASSERT_EQ(status, 0);
    char fname[128];
    get_logdump_fname(&pd, fname, ftime);
    // After a complete pull only the final name remains: no ".part" or ".partial" file is left.
    EXPECT_EQ(dumps(), std::vector<std::string>{std::string(fname).substr(dump_dir.size())});
    // A pull within the same second replaces the earlier dump whole.
    drive().history = 1000;
    pull();
    ASSERT_EQ(status, 0);
    // The second pull uses the same name, and the file now holds just the 1000-byte history, with
    // nothing left of the 614400-byte one.
    EXPECT_EQ(dump(), expected_history(drive()));
}

TEST_F(PullTest, FailuresAreReportedInTheOrderTheyHappened)
{
    add_fault("op=docdb:read nth=1 sense=03/11/00");
    add_fault("op=docdb:clear code=3 text=\"path timed out\"");
    pull();
    EXPECT_EQ(status, -1);
    // The read error and the clear error are joined in the order they happened, with no separator
    // between them.
    EXPECT_EQ(error_line(),
              "Error dumping log. Drive: 502000A000000001. Message: Error transfering log data: Check Condition "
              "Medium Error: Unrecovered read error (sense 03/11/00)Error clearing error history. Msg: path timed out.");
}

TEST_F(PullTest, FailedClearAfterACompleteReadKeepsTheRecord)
{
    // The history is read in full, but the failed clear fails the pull.
    add_fault("op=docdb:clear sense=0B/00/00");
    log_rec_t rec{{0, 1}, {1234, 0}};
    capture_stdout([&] { set_pr_table_entry_wuxo("502000A000000001", &rec, sizeof(rec)); });
    write_system();
    vlk::sim::fill_disk_record(drive(), &pd);
    capture_stdout([&] { status = do_wuxo(clock.now(), &pd, &rec, sizeof(rec), sys_sn); });
    EXPECT_EQ(status, -1);
    EXPECT_EQ(dump(), expected_history(drive()));
    log_rec_t stored{};
    vlk_u32 len = sizeof(stored);
    capture_stdout([&] { read_pr_table_wuxo("502000A000000001", &stored, &len); });
    // time[0] stays 1234: after a failed clear the record keeps the earlier pull time.
    EXPECT_EQ(stored.time[0], 1234);
}

TEST_F(PullTest, SuccessfulPullStoresItsTimeInThisNodesPair)
{
    log_rec_t rec{{0, 1}, {0, 0}};
    write_system();
    vlk::sim::fill_disk_record(drive(), &pd);
    // The record is not stored beforehand. do_wuxo writes this pull's time into time[0] of the
    // caller's copy.
    msgs = log_messages(capture_stdout([&] { status = do_wuxo(clock.now(), &pd, &rec, sizeof(rec), sys_sn); }));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(rec.time[0], clock.now());
    EXPECT_EQ(msgs.front().rfind("WUXO started on pd 502000A000000001 at ", 0), 0u);
    EXPECT_EQ(msgs.back(), "Updating PR table");
    auto names = dumps();
    ASSERT_EQ(names.size(), 1u);
    char tbuf[32];
    get_time_global(rec.time[0], tbuf, sizeof(tbuf));
    // The dump name contains the pull time as get_time_global formats it.
    EXPECT_NE(names[0].find(tbuf), std::string::npos);
}

TEST_F(PullTest, TransferLongerThanTheBufferIsBoundedToIt)
{
    add_fault("op=docdb:read nth=1 xfer=400000");
    drive().history = 600 * 1024;
    pull();
    EXPECT_EQ(status, 0);
    std::string bytes = dump();
    // The read claims 400000 bytes, but the dump gets only the 262144 bytes of the buffer for that
    // piece.
    EXPECT_EQ(bytes.substr(0, 262144), expected_history(drive()).substr(0, 262144));
    EXPECT_EQ(cdbs()[2], "3C1C8004000004000000");  // the next offset is the buffer's length
}

TEST_F(PullTest, PlantedLinkIsNotFollowed)
{
    std::string victim = dir + "/victim";
    std::ofstream(victim) << "precious";
    char fname[128];
    vlk::sim::fill_disk_record(drive(), &pd);
    get_logdump_fname(&pd, fname, clock.now());
    // A link to victim is placed at the very name the pull will write.
    ASSERT_EQ(symlink(victim.c_str(), fname), 0);
    pull();
    EXPECT_EQ(status, -1);
    // The victim file keeps its contents: the pull did not write through the link.
    EXPECT_EQ(read(victim), "precious");
    EXPECT_EQ(error_line(), std::string("Error dumping log. Drive: 502000A000000001. Message: Failed to create file ") +
                                fname + ".");
    EXPECT_EQ(cdbs().size(), 1u);  // no clear: the snapshot stays on the drive
}

TEST_F(PullTest, TwoNodesCannotReadTheSameSnapshot)
{
    // Node 1's nexus holds the error history: node 0's snapshot is refused.
    drive().primary = 1;
    drive().secondary = 0;
    write_system();
    vlk::sim::fill_disk_record(drive(), &pd);
    // The snapshot command is built and sent directly, the way a pull would, while node 1's path
    // is primary. After that the paths are swapped back for this node's pull.
    auto *dc = static_cast<docdb_t *>(ioctl_alloc(SCCMD_DOCDB, sizeof(docdb_t) + 64));
    ASSERT_EQ(init_cdb(dc, &pd, 64, 30000, buftype_from_cdb(0x3C)), 0);
    cdb_create(dc);
    EXPECT_EQ(disk_docdb(&pd, dc), TE_PASS);
    ioctl_free(&dc);
    drive().primary = 0;
    drive().secondary = 1;
    pull();
    EXPECT_EQ(status, -1);
    // The pull's own snapshot is refused because the snapshot taken through node 1 is still held.
    EXPECT_NE(error_line().find("operation in progress"), std::string::npos) << error_line();
}

// A drive that reports more than it sent gets the rest of the buffer into its dump: those bytes
// must never be another drive's history from an earlier pull of this thread.
TEST_F(PullTest, OverReportedTransferHoldsNothingOfAnEarlierPull)
{
    drive().history = 600 * 1024;
    // The first pull fills this thread's buffer with W's history.
    pull();
    ASSERT_EQ(status, 0);
    for (auto &n : dumps())
        unlink((dump_dir + n).c_str());

    const uint64_t other = 0x502000A000000002;
    add_drive(other, 0, 1).history = 1000;
    // The second drive has 1000 bytes of history, but its first read reports 262144 bytes.
    add_fault("op=docdb:read wwn=0x502000A000000002 nth=1 xfer=262144");
    write_system();
    vlk::sim::fill_disk_record(sys.drives[1], &pd);
    msgs = log_messages(capture_stdout([&] { status = wuxo_action(&pd, &ftime); }));
    ASSERT_EQ(status, 0);
    std::string bytes = dump();
    ASSERT_EQ(bytes.size(), 262144u);
    EXPECT_EQ(bytes.substr(0, 1000), expected_history(sys.drives[1]));
    // The remaining 261144 bytes are zero, so nothing of W's earlier pull shows through.
    EXPECT_EQ(bytes.substr(1000), std::string(262144 - 1000, '\0'));
}
