// The simulated drive's SCSI behaviour, seen through disk_docdb as a daemon would see it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "sim/drive.h"
#include "platform.h"
#include "sim/drive_files.h"
#include "sim/file_util.h"
#include "sim/sim_pieces.h"
#include "sim_fixture.h"
#include "vlk_cxx.h"
#include "vlk_docdb.h"

using namespace wuxo_test;

// Fixture with one simulated drive, W, carrying 600 KiB of history. Each command is sent through
// disk_docdb, as a daemon would send it, on a disk record rebuilt from the system description.
class DriveTest : public SimTest {
protected:
    const uint64_t W = 0x502000A000000001;
    disk_t pd{};
    docdb_t *dc = nullptr;
    void SetUp() override
    {
        SimTest::SetUp();
        // 600 * 1024 = 614400 bytes is not a multiple of 262144, so the third 262144-byte piece is
        // short (90112 bytes).
        add_drive(W, 0, 1).history = 600 * 1024;
        write_system();
        // The allocation leaves 262144 bytes after the docdb_t header; dc_buflen states that room,
        // and read_at's default length asks for all of it.
        dc = static_cast<docdb_t *>(ioctl_alloc(SCCMD_DOCDB, sizeof(docdb_t) + 262144));
        dc->dc_buflen = 262144;
    }
    void TearDown() override
    {
        ioctl_free(&dc);
        SimTest::TearDown();
    }
    // Writes the description and refills pd before every command, so edits a test makes to
    // sys.drives[0] (path, end, acl_max) reach the drive. The CDB is zeroed first so a short byte
    // list leaves the trailing bytes 0. io_node tells the drive which node sends.
    status_t send(std::initializer_list<int> cdb, int node = 0)
    {
        write_system();
        vlk::sim::fill_disk_record(sys.drives[0], &pd);
        memset(dc->dc_cdb, 0, sizeof(dc->dc_cdb));
        int i = 0;
        for (int b : cdb)
            dc->dc_cdb[i++] = (vlk_u8)b;
        dc->dc_hdr.io_node = (vlk_u8)node;
        return disk_docdb(&pd, dc);
    }
    // Puts a 3-byte big-endian offset in bytes 3-5 and a 3-byte length in bytes 6-8. For example,
    // offset 524288 becomes 08 00 00. The buffer id is 0x80, the one the snapshot's directory
    // lists.
    status_t read_at(uint32_t offset, uint32_t len = 262144, int node = 0)
    {
        return send({0x3C, 0x1C, 0x80, (int)(offset >> 16) & 0xFF, (int)(offset >> 8) & 0xFF, (int)offset & 0xFF,
                     (int)(len >> 16) & 0xFF, (int)(len >> 8) & 0xFF, (int)len & 0xFF, 0},
                    node);
    }
    // Allocation length 64 in byte 8 is enough for the 40-byte directory that comes back.
    status_t snapshot(int node = 0) { return send({0x3C, 0x3C, 0x03, 0, 0, 0, 0, 0, 64, 0}, node); }
    // Formats sense byte 2, byte 12 and byte 13 as "KK/AA/QQ", which is 8 characters plus NUL in
    // the 16-byte buffer.
    std::string sense() const
    {
        char buf[16];
        snprintf(buf, sizeof(buf), "%02X/%02X/%02X", dc->dc_sense[2], dc->dc_sense[12], dc->dc_sense[13]);
        return buf;
    }
    // Only the first dc_xferedlen bytes count; the rest of the buffer may still hold an earlier
    // command's data.
    std::string data() const { return std::string(reinterpret_cast<const char *>(dc->dc_buffer), dc->dc_xferedlen); }
};

TEST_F(DriveTest, SnapshotReadsAndClear)
{
    std::string history = expected_history(sys.drives[0]);
    ASSERT_EQ(snapshot(), TE_PASS);
    // 40 bytes is a 32-byte header followed by one 8-byte entry; byte 31 gives that entry length.
    ASSERT_EQ(dc->dc_xferedlen, 40u);  // the directory: header and one entry
    EXPECT_EQ(std::string(reinterpret_cast<char *>(dc->dc_buffer), 8), "VSIMDRV ");
    EXPECT_EQ(dc->dc_buffer[31], 8);   // directory length
    EXPECT_EQ(dc->dc_buffer[32], 0x80);
    // Bytes 36-39 of the entry give the available length, big-endian; it equals the history size.
    uint32_t avail = (dc->dc_buffer[36] << 24) | (dc->dc_buffer[37] << 16) | (dc->dc_buffer[38] << 8) | dc->dc_buffer[39];
    EXPECT_EQ(avail, 600u * 1024);

    ASSERT_EQ(read_at(0), TE_PASS);
    EXPECT_EQ(data(), history.substr(0, 262144));
    ASSERT_EQ(read_at(262144 * 2), TE_PASS);
    // The read starts at 524288, so only 614400 - 524288 = 90112 bytes remain, fewer than the
    // 262144 asked for; substr with no length gives the same tail.
    EXPECT_EQ(data(), history.substr(262144 * 2));  // the short last piece
    ASSERT_EQ(read_at(4, 100), TE_PASS);
    EXPECT_EQ(data(), history.substr(4, 100));
    // Reading exactly at the end passes with zero bytes under the drive's default end answer; the
    // next test switches that answer to an error.
    ASSERT_EQ(read_at(600 * 1024), TE_PASS);  // at the end: zero bytes on this drive
    EXPECT_EQ(dc->dc_xferedlen, 0u);

    // Buffer id 0xFF with length 0 drops the snapshot.
    ASSERT_EQ(send({0x3C, 0x1C, 0xFF, 0, 0, 0, 0, 0, 0, 0}), TE_PASS);
    EXPECT_EQ(read_at(0), TE_CHKCOND);
    EXPECT_EQ(sense(), "05/2C/00");  // no snapshot any more
}

TEST_F(DriveTest, EndOfHistoryAnswerIsPerDrive)
{
    // With EndOfHistory::Error, reads at or past the end fail with 05/24/00 instead of returning
    // zero bytes.
    sys.drives[0].end = vlk::sim::EndOfHistory::Error;
    snapshot();
    EXPECT_EQ(read_at(600 * 1024), TE_CHKCOND);
    EXPECT_EQ(sense(), "05/24/00");
    EXPECT_EQ(read_at(2 * 600 * 1024), TE_CHKCOND);
}

TEST_F(DriveTest, RefusedCommands)
{
    struct Case {
        const char *what;
        std::function<status_t()> cmd;
        const char *sense;
    } cases[] = {
        {"data read without a snapshot", [&] { return read_at(0); }, "05/2C/00"},
        {"unlisted buffer id", [&] { snapshot(); return send({0x3C, 0x1C, 0x81, 0, 0, 0, 0, 0, 16, 0}); }, "05/24/00"},
        {"reserved buffer id", [&] { return send({0x3C, 0x1C, 0x05, 0, 0, 0, 0, 0, 16, 0}); }, "05/24/00"},
        {"unaligned offset", [&] { snapshot(); return read_at(3); }, "05/24/00"},
        {"directory at an offset", [&] { return send({0x3C, 0x1C, 0x00, 0, 0, 8, 0, 0, 16, 0}); }, "05/24/00"},
        {"another read buffer mode", [&] { return send({0x3C, 0x02, 0x00, 0, 0, 0, 0, 0, 16, 0}); }, "05/24/00"},
        {"other opcode", [&] { return send({0x3B, 0x02, 0, 0, 0, 0, 0, 0, 16, 0}); }, "05/20/00"},
    };
    // The runtime is reset before each case so no case inherits another's snapshot; the first case
    // depends on this.
    for (auto &c : cases) {
        vlk::sim::reset_runtime(dir, W);
        EXPECT_EQ(c.cmd(), TE_CHKCOND) << c.what;
        EXPECT_EQ(sense(), c.sense) << c.what;
    }
}

TEST_F(DriveTest, AnotherNexusIsKeptOutUntilTheHolderClears)
{
    ASSERT_EQ(snapshot(0), TE_PASS);
    // Node 0 holds the nexus, so node 1 is refused with 05/00/16, both for a snapshot and for a
    // read.
    EXPECT_EQ(snapshot(1), TE_CHKCOND);
    EXPECT_EQ(sense(), "05/00/16");
    EXPECT_EQ(read_at(0, 262144, 1), TE_CHKCOND);
    ASSERT_EQ(send({0x3C, 0x1C, 0xFE, 0, 0, 0, 0, 0, 0, 0}, 0), TE_PASS);  // nexus cleared, snapshot kept
    EXPECT_EQ(read_at(0, 262144, 1), TE_CHKCOND);
    EXPECT_EQ(sense(), "05/2C/00");  // node 1 has no nexus of its own yet
    // Buffer id 0x02 opens node 1's own nexus over the snapshot that node 0 kept, so node 1's next
    // read passes.
    ASSERT_EQ(send({0x3C, 0x1C, 0x02, 0, 0, 0, 0, 0, 0, 0}, 1), TE_PASS);  // new nexus, same snapshot
    EXPECT_EQ(read_at(0, 16, 1), TE_PASS);
}

// A process keeps its drives' files open between commands; the drive's state is still the one
// every process shares: another process's commands are seen by this one's next command.
TEST_F(DriveTest, StateIsSharedWithAnotherProcess)
{
    // Runs `body` in a child process as node 1 with a platform of its own; true when it held.
    auto in_other_process = [&](const std::function<bool()> &body) {
        // The child exits with _exit, which skips static destructors and atexit handlers in the
        // forked copy. Its result reaches the parent only through the exit status, because gtest
        // failures inside the child are not reported.
        pid_t pid = fork();
        if (pid == 0) {
            // The variable is set in the child only, so the parent's environment and platform
            // remain those of node 0.
            setenv("VLK_NODE", "1", 1);
            vlk::reset_platform();
            _exit(body() ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child that was killed by a signal or exited nonzero counts as the body not holding.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    ASSERT_EQ(snapshot(0), TE_PASS);  // this process holds the nexus, the drive's files open
    EXPECT_TRUE(in_other_process([&] { return snapshot(1) == TE_CHKCOND && sense() == "05/00/16"; }));
    ASSERT_EQ(send({0x3C, 0x1C, 0xFF, 0, 0, 0, 0, 0, 0, 0}, 0), TE_PASS);
    EXPECT_TRUE(in_other_process([&] { return snapshot(1) == TE_PASS && read_at(0, 16, 1) == TE_PASS; }));
    EXPECT_EQ(read_at(0, 16, 0), TE_CHKCOND);  // node 1's nexus, made by the other process
    EXPECT_EQ(sense(), "05/00/16");
    auto t = trace_lines(W);
    // The six commands are: parent snapshot, child's refused snapshot, parent clear, child
    // snapshot, child read, parent read.
    ASSERT_EQ(t.size(), 6u);  // both processes' commands, in the order the drive ran them
    const char *nodes[] = {"node=0 ", "node=1 ", "node=0 ", "node=1 ", "node=1 ", "node=0 "};
    for (size_t i = 0; i < t.size(); i++)
        EXPECT_EQ(t[i].rfind(nodes[i], 0), 0u) << t[i];
}

TEST_F(DriveTest, DriveFilesRemovedWhileOpenAreMadeAgain)
{
    ASSERT_EQ(snapshot(0), TE_PASS);
    // The tree is removed while this process still has the drive's files open; the next command
    // recreates the state from nothing, so the snapshot is gone.
    remove_tree(dir + "/drives");
    ASSERT_EQ(read_at(0, 16, 0), TE_CHKCOND);  // a fresh drive state: no snapshot
    EXPECT_EQ(sense(), "05/2C/00");
    auto t = trace_lines(W);
    ASSERT_EQ(t.size(), 1u);
    // The trace holds only the read, because the earlier lines went with the removed tree. The CDB
    // shows length 0x000010 = 16.
    EXPECT_EQ(t[0], "node=0 cdb=3C1C8000000000001000 buflen=262144 xfer=0 result=CHECK 05/2C/00");
}

// Reads copy from a drive's history block, kept between commands: the bytes must be the ones the
// history is defined as, byte by byte, wherever a read starts and ends.
TEST(HistoryBlock, CopiesGiveTheDefinedBytes)
{
    const uint64_t seed = 0x502000A000000007;
    vlk::sim::DriveFiles files;
    // The block is built once per seed and then shared, so the second call returns the same
    // pointer.
    auto block = files.history(seed);
    EXPECT_EQ(files.history(seed), block);  // made once, then kept
    struct Range {
        uint64_t offset;
        size_t len;
    };
    const uint64_t block_bytes = vlk::sim::HistoryBlock::WORDS * 8;
    // The ranges cover starts and ends off 8-byte word boundaries, pieces inside a single word,
    // one range crossing a block boundary (12 bytes before it, 28 after), a long read beyond the
    // third block, and a full 262144-byte piece.
    const Range ranges[] = {{0, 64}, {3, 13}, {5, 3}, {block_bytes - 12, 40}, {3 * block_bytes + 1, 8191},
                            {262144, 262144}};
    for (const Range &r : ranges) {
        // A guard byte of 0xEE on each side of the range shows any write outside it.
        std::vector<uint8_t> got(r.len + 2, 0xEE);
        block->fill(r.offset, got.data() + 1, r.len);
        EXPECT_EQ(got.front(), 0xEE) << r.offset;  // nothing written outside the range
        EXPECT_EQ(got.back(), 0xEE) << r.offset;
        for (size_t i = 0; i < r.len; i++)
            ASSERT_EQ(got[i + 1], vlk::sim::history_byte(seed, r.offset + i)) << r.offset << "+" << i;
    }
    // The block repeats, the history does not: no two pieces of a pull are alike.
    std::vector<uint8_t> a(block_bytes), b(block_bytes);
    // The second block-sized piece differs from the first, so history_byte depends on more than
    // the offset within a block.
    block->fill(0, a.data(), a.size());
    block->fill(block_bytes, b.data(), b.size());
    EXPECT_NE(a, b);
    EXPECT_NE(files.history(seed + 1)->seed(), seed);
}

TEST_F(DriveTest, PathsAndNodes)
{
    sys.drives[0].path = false;
    EXPECT_EQ(snapshot(), TE_NOPATH);
    sys.drives[0].path = true;
    // The path is back, but node 2 still gets TE_NOPATH, and the error text names the node and the
    // drive's WWN in hex.
    EXPECT_EQ(snapshot(2), TE_NOPATH);  // node 2 owns no path to the drive
    char text[512];
    docdb_errtext(dc, text, " ");
    EXPECT_STREQ(text, "node 2 has no path to drive 502000A000000001");
    vlk::sim::reset_runtime(dir, W);
    EXPECT_EQ(snapshot(1), TE_PASS);  // the secondary node's path is a path too
    auto t = trace_lines(W);
    // The last trace line is node 1's snapshot; its allocation byte 0x40 is the 64 that snapshot()
    // sends.
    EXPECT_NE(t.back().find("node=1 cdb=3C3C0300000000004000"), std::string::npos) << t.back();
}

// Builds parameter lists for byte 0x0F pages in list, sends them as command 0x4C, and reads back
// what the drive stored in acl_page.bin.
class LogSelectTest : public DriveTest {
protected:
    std::vector<uint8_t> list;
    // A well-formed page with n parameters starting at code 0x1000.
    void make(int n, const std::string &text = "Key:value\t")
    {
        // Each parameter is a 4-byte header plus 252 bytes, 256 in all. Bytes 2-3 hold the length
        // without the 4-byte header: n=2 gives 512 (02 00) and a 516-byte list.
        list.assign(4 + (size_t)n * 256, 0);
        list[0] = 0x0F;
        list[2] = (uint8_t)((list.size() - 4) >> 8);
        list[3] = (uint8_t)(list.size() - 4);
        for (int i = 0; i < n; i++) {
            uint8_t *p = &list[4 + (size_t)i * 256];
            // Parameter code 0x1000+i is stored big-endian in p[0..1], with control byte 0x83 and
            // length 0xFC = 252. Codes therefore ascend as the drive requires.
            p[0] = 0x10;
            p[1] = (uint8_t)i;
            p[2] = 0x83;
            p[3] = 0xFC;
            // Text longer than 252 bytes is cut; shorter text leaves zero bytes after it.
            memcpy(p + 4, text.data(), std::min<size_t>(text.size(), 252));
        }
    }
    // The list is copied into dc_buffer before sending. Bytes 7-8 carry the list length, which a
    // test can override, as with 3 below. The defaults 0x01/0x40 are accepted; 0x03, 0x00 and 0x4F
    // are refused.
    status_t select(int byte1 = 0x01, int byte2 = 0x40, int len = -1)
    {
        memcpy(dc->dc_buffer, list.data(), list.size());
        if (len < 0)
            len = (int)list.size();
        return send({0x4C, byte1, byte2, 0, 0, 0, 0, (len >> 8) & 0xFF, len & 0xFF, 0});
    }
    // Returns an empty string while the drive has stored nothing.
    std::string page() { return vlk::sim::read_file_if_exists(dir + "/drives/502000A000000001/acl_page.bin"); }
};

TEST_F(LogSelectTest, WellFormedPageIsStoredAndMergedByCode)
{
    make(2, "first");
    ASSERT_EQ(select(), TE_PASS);
    EXPECT_EQ(dc->dc_xferedlen, 516u);
    EXPECT_EQ(page(), std::string(list.begin(), list.end()));
    make(1, "second");
    ASSERT_EQ(select(), TE_PASS);
    std::string p = page();
    // Storing merges by code: the second list replaces only 0x1000, and 0x1001 from the first
    // write stays. Text starts at byte 8 (page header plus parameter header), and the next
    // parameter's text starts at 8 + 256.
    ASSERT_EQ(p.size(), 516u);  // parameter 0x1001 of the first write stays
    EXPECT_EQ(p.substr(8, 6), "second");
    EXPECT_EQ(p.substr(8 + 256, 5), "first");
}

TEST_F(LogSelectTest, MalformedListsAreRejected)
{
    struct Case {
        const char *what;
        std::function<void()> spoil;
        int byte1, byte2;
        const char *sense;
    } cases[] = {
        {"wrong page", [&] { list[0] = 0x0D; }, 0x01, 0x40, "05/26/00"},
        {"subpage format", [&] { list[0] = 0x4F; }, 0x01, 0x40, "05/26/00"},
        {"page length", [&] { list[3] = 0x10; }, 0x01, 0x40, "05/1A/00"},
        {"parameter length", [&] { list[4 + 256 + 3] = 0x10; }, 0x01, 0x40, "05/26/00"},
        {"codes not ascending", [&] { list[4 + 256 + 1] = 0x00; }, 0x01, 0x40, "05/26/00"},
        {"format and linking", [&] { list[4 + 2] = 0x80; }, 0x01, 0x40, "05/26/00"},
        {"PCR with a list", [] {}, 0x03, 0x40, "05/24/00"},
        {"threshold values", [] {}, 0x01, 0x00, "05/24/00"},
        {"page code in the CDB", [] {}, 0x01, 0x4F, "05/24/00"},
    };
    // Each case starts from a fresh two-parameter list and spoils one byte or one CDB field. For
    // "page length", bytes 02 10 give 528 instead of 512, and the answer is 05/1A/00.
    for (auto &c : cases) {
        make(2);
        c.spoil();
        EXPECT_EQ(select(c.byte1, c.byte2), TE_CHKCOND) << c.what;
        EXPECT_EQ(sense(), c.sense) << c.what;
    }
    make(2);
    // A length of 3 cannot hold the 4-byte header. The empty page afterwards shows that no refused
    // list was stored.
    EXPECT_EQ(select(0x01, 0x40, 3), TE_CHKCOND);
    EXPECT_EQ(sense(), "05/1A/00");
    EXPECT_EQ(page(), "");  // nothing stored
    char text[512];
    make(2);
    list[0] = 0x0D;
    select();
    // The parts of the error text are joined with the given separator.
    docdb_errtext(dc, text, " | ");
    EXPECT_STREQ(text, "Check Condition | Illegal Request: Invalid field in parameter list | (sense 05/26/00)");
}

TEST(DocdbErrtext, TextThatDoesNotFitIsCutAndSaid)
{
    static docdb_t dc;
    snprintf(dc.dc_hdr.io_ertxt, sizeof(dc.dc_hdr.io_ertxt), "path timed out");
    char small[8];
    // Room for 8 bytes gives 7 characters plus NUL and a return of 1 for text that was cut; full
    // room returns 0.
    EXPECT_EQ(docdb_errtext_n(&dc, small, sizeof(small), " "), 1);
    EXPECT_STREQ(small, "path ti");
    char whole[DOCDB_ERRTEXT_SIZE];
    EXPECT_EQ(docdb_errtext_n(&dc, whole, sizeof(whole), " "), 0);
    EXPECT_STREQ(whole, "path timed out");
}

TEST_F(LogSelectTest, CodesAboveTheDrivesHighestAreRefused)
{
    // With acl_max 0x1000, code 0x1001 is refused and the whole list goes with it; one parameter
    // at 0x1000 passes; after acl_max is set to 0x3F, code 0x1000 is refused.
    sys.drives[0].acl_max = 0x1000;
    make(2);
    EXPECT_EQ(select(), TE_CHKCOND);
    EXPECT_EQ(sense(), "05/26/00");
    EXPECT_EQ(page(), "");
    make(1);
    EXPECT_EQ(select(), TE_PASS);
    sys.drives[0].acl_max = 0x3F;
    EXPECT_EQ(select(), TE_CHKCOND);
    EXPECT_EQ(sense(), "05/26/00");
    // The setting travels with the description.
    auto parsed = vlk::sim::SystemDescription::parse(sys.render());
    EXPECT_EQ(parsed.drives[0].acl_max, 0x3Fu);
}

TEST_F(LogSelectTest, LogSenseReturnsThePageFromTheParameterPointer)
{
    make(2, "first");
    ASSERT_EQ(select(), TE_PASS);
    // Byte 2 is 0x40 ORed with the page, the parameter pointer goes in bytes 5-6, and the
    // allocation length in bytes 7-8.
    auto log_sense = [&](int page, int pointer, int alloc) {
        return send({0x4D, 0, 0x40 | page, 0, 0, (pointer >> 8) & 0xFF, pointer & 0xFF, (alloc >> 8) & 0xFF,
                     alloc & 0xFF, 0});
    };
    ASSERT_EQ(log_sense(0x0F, 0, 1024), TE_PASS);
    ASSERT_EQ(dc->dc_xferedlen, 516u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(dc->dc_buffer), 516), page());
    // Only parameters with code at or above the pointer are returned: one parameter gives 4 + 256
    // = 260 bytes and page length 0x0100.
    ASSERT_EQ(log_sense(0x0F, 0x1001, 1024), TE_PASS);
    ASSERT_EQ(dc->dc_xferedlen, 260u);
    EXPECT_EQ(dc->dc_buffer[3], 0x00);  // page length 256: one parameter
    EXPECT_EQ(dc->dc_buffer[2], 0x01);
    EXPECT_EQ(dc->dc_buffer[5], 0x01);  // code 1001h
    ASSERT_EQ(log_sense(0x0F, 0, 8), TE_PASS);  // cut at the allocation length
    EXPECT_EQ(dc->dc_xferedlen, 8u);
    ASSERT_EQ(log_sense(0x00, 0, 64), TE_PASS);
    // Page 0x00 answers with a 4-byte header of length 2 followed by pages 0x00 and 0x0F.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(dc->dc_buffer), dc->dc_xferedlen), std::string("\0\0\0\2\0\x0f", 6));
    // A page the drive does not keep is refused as an invalid CDB field.
    EXPECT_EQ(log_sense(0x0D, 0, 64), TE_CHKCOND);
    EXPECT_EQ(sense(), "05/24/00");
}
