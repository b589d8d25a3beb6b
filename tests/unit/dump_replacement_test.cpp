// A due pull replaces the drive's previous dump only once the new one is whole and recorded: a
// full disk, a repository that does not answer, a drive failing mid-history or a damaged record
// never leaves the drive with less history than it had.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "step_fixture.h"
#include "vlk_pr.h"

using namespace wuxo_test;

class DumpReplacementTest : public StepTest {
protected:
    void SetUp() override
    {
        StepTest::SetUp();
        sys.drives[0].history = 600 * 1024;
        write_system();
    }
    // Pulls the drive in a slot of its own, a whole cycle after the last one, so it is due.
    std::vector<std::string> next_cycle_step()
    {
        clock.advance((time_t)cycle);
        return run_step();
    }
    std::string history() { return expected_history(sys.drives[0]); }
};

// The dump file system fills up during the pull: the dump the record names stays, whole.
class FullDumpFileSystemTest : public DumpReplacementTest {
protected:
    bool mounted = false;
    void SetUp() override
    {
        DumpReplacementTest::SetUp();
        // Tests run as root (CI does): a small file system of its own is the only way to fill one.
        ASSERT_EQ(geteuid(), 0u) << "this test mounts a tmpfs and needs root";
        ASSERT_EQ(mount("tmpfs", dump_dir.c_str(), "tmpfs", 0, "size=2m"), 0) << strerror(errno);
        mounted = true;
    }
    void TearDown() override
    {
        if (mounted)
            umount2(dump_dir.c_str(), MNT_DETACH);
        DumpReplacementTest::TearDown();
    }
};

TEST_F(FullDumpFileSystemTest, KeepsThePreviousDumpAndItsRecord)
{
    run_step();
    time_t first = stored().time[0];
    ASSERT_EQ(dumps(), std::vector<std::string>{name_at(first)});

    // 600 KiB dumped and 1000 KiB taken leave about 450 KiB for a 600 KiB pull.
    std::string filler = dump_dir + "filler";
    std::ofstream(filler) << std::string(1000 * 1024, 'x');
    auto msgs = next_cycle_step();
    EXPECT_EQ(st.log_dumped, 1);  // the first slot's pull only
    bool reported = false;
    for (const auto &m : msgs)
        reported |= m.find("Error occurred writing file") != std::string::npos &&
                    m.find("No space left on device") != std::string::npos;
    EXPECT_TRUE(reported);
    EXPECT_EQ(read(dump_dir + name_at(first)), history());
    EXPECT_EQ(stored().time[0], first);
    // What a full disk cut short is no history of the drive's: nothing of it is kept.
    EXPECT_EQ(dumps(), (std::vector<std::string>{name_at(first), "filler"}));

    // Once there is room again the next pull replaces it, and what the failed one kept goes too.
    unlink(filler.c_str());
    next_cycle_step();
    time_t third = stored().time[0];
    EXPECT_GT(third, first);
    EXPECT_EQ(dumps(), std::vector<std::string>{name_at(third)});
    EXPECT_EQ(read(dump_dir + name_at(third)), history());
}

TEST_F(DumpReplacementTest, RepositoryThatDoesNotAnswerForASlotRemovesNothing)
{
    run_step();
    time_t first = stored().time[0];

    add_fault("op=pr:start code=17");
    auto msgs = next_cycle_step();
    time_t unrecorded = clock.now() - 60;
    clear_faults();
    EXPECT_TRUE(has(msgs, "Failed to start PR transaction. Key 502000A000000ABC. Code 17"));
    EXPECT_FALSE(has(msgs, "Remove using serial number"));
    // The recorded dump is still there for the record that names it; the new pull is kept too.
    EXPECT_EQ(stored().time[0], first);
    EXPECT_EQ(read(dump_dir + name_at(first)), history());
    EXPECT_EQ(read(dump_dir + name_at(unrecorded)), history());

    next_cycle_step();
    time_t third = stored().time[0];
    EXPECT_GT(third, unrecorded);
    // The recorded dump and the one no record could name are both replaced.
    EXPECT_EQ(dumps(), std::vector<std::string>{name_at(third)});
}

// A drive that fails mid-history: what was read is kept apart, never under the dump's name, and
// the drive's next good pull removes it with the dump it replaces.
TEST_F(DumpReplacementTest, FailedPullKeepsWhatItReadAsPartialUntilTheNextPull)
{
    for (bool earlier_dump : {false, true}) {
        SCOPED_TRACE(earlier_dump ? "after a recorded dump" : "first pull");
        for (auto &n : dumps())
            unlink((dump_dir + n).c_str());
        time_t first = 0;
        store({{0, 1}, {0, 0}});
        if (earlier_dump) {
            next_cycle_step();
            first = stored().time[0];
        }
        add_fault("op=docdb:read nth=2 sense=03/11/00");
        next_cycle_step();
        clear_faults();
        time_t failed = clock.now() - 60;
        std::vector<std::string> expect = {name_at(failed) + ".partial"};
        if (earlier_dump)
            expect.insert(expect.begin(), name_at(first));
        EXPECT_EQ(dumps(), expect);
        EXPECT_EQ(read(dump_dir + name_at(failed) + ".partial"), history().substr(0, 262144));
        EXPECT_EQ(stored().time[0], first);

        next_cycle_step();
        time_t good = stored().time[0];
        EXPECT_EQ(dumps(), std::vector<std::string>{name_at(good)});
    }
}

// A value that is not a record's length (cut, or written by something else) holds no pull time
// to trust: the drive is treated as never pulled and the record is written again whole.
TEST_F(DumpReplacementTest, RecordOfTheWrongLengthIsRewrittenWhole)
{
    struct Case {
        const char *what;
        std::string value;
    } cases[] = {
        {"4 bytes", std::string("\x00\x00\x00\x00", 4)},
        // Its first 24 bytes read as a pull by this node just now.
        {"40 bytes", [this] {
             log_rec_t r{{0, 1}, {clock.now(), 0}};
             return std::string(reinterpret_cast<char *>(&r), sizeof(r)) + std::string(16, '\x7f');
         }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        store_raw(c.value);
        clock.advance(1);
        auto msgs = run_step();
        EXPECT_TRUE(has(msgs, "Entry of key 502000A000000ABC is not 24 bytes long: taken as no entry"));
        EXPECT_TRUE(has(msgs, "Pulling log for PD 502000A000000ABC"));
        EXPECT_EQ(stored_raw().size(), 24u);
        EXPECT_EQ(stored().time[0], clock.now() - 60);
        // Repaired: the next slot in the same cycle knows the drive was pulled.
        EXPECT_TRUE(has(run_step(), "Cycle not reached. Skipping"));
    }
}
