// The metrics file when its directory cannot be written: said once while it lasts, and once more
// when the file is written again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "capture.h"
#include "core/metrics.h"
#include "env_guard.h"
#include "sim/file_util.h"
#include "sim_fixture.h"

using namespace wuxo_test;

namespace {

class MetricsDirTest : public SimTest {
protected:
    std::string metrics_dir, prom;
    EnvGuard env;

    void SetUp() override
    {
        SimTest::SetUp();
        metrics_dir = dir + "/metrics";
        prom = metrics_dir + "/wuxo.prom";
        env.set("WUXO_METRICS_DIR", metrics_dir.c_str());
        metrics_init();
    }
    void TearDown() override
    {
        unsetenv("WUXO_METRICS_DIR");
        metrics_init();
        SimTest::TearDown();
    }
    // Three writes, as three slots would make them: the messages they log.
    std::vector<std::string> three_writes()
    {
        return log_messages(capture_stdout([] {
            for (int i = 0; i < 3; i++)
                metrics_write();
        }));
    }
    std::string cannot(const char *reason) const { return "Cannot write metrics to " + prom + ": " + reason; }
    std::string again() const { return "Metrics are written to " + prom + " again"; }
    // Breaks the directory, checks the one line and that nothing is left aside, mends it, and
    // checks the one line of recovery and that the file then holds what was counted meanwhile.
    void fails_once_then_recovers(const char *reason, const std::function<void()> &mend)
    {
        std::string before = vlk::sim::read_file_if_exists(prom);
        EXPECT_EQ(three_writes(), std::vector<std::string>{cannot(reason)});
        EXPECT_EQ(vlk::sim::read_file_if_exists(prom), before);  // the older file, whole, or none
        EXPECT_FALSE(vlk::sim::file_exists(metrics_dir + "/.wuxo.prom.tmp"));
        metrics_slot(7, 5, 123.5);
        mend();
        EXPECT_EQ(three_writes(), std::vector<std::string>{again()});
        EXPECT_NE(vlk::sim::read_file_if_exists(prom).find("wuxo_drives_owned{node=\"0\"} 7\n"), std::string::npos);
        metrics_slot(1, 1, 1);
    }
};

TEST_F(MetricsDirTest, MissingOrAFileInItsPlace)
{
    // Missing from the start: nothing was ever written.
    fails_once_then_recovers("No such file or directory", [&] { ASSERT_EQ(mkdir(metrics_dir.c_str(), 0755), 0); });
    EXPECT_EQ(three_writes(), std::vector<std::string>{});  // writing on: nothing more is said
    // Replaced by a regular file later: said again, as a new failure.
    remove_tree(metrics_dir);
    vlk::sim::write_file_atomic(metrics_dir, "not a directory\n");
    fails_once_then_recovers("Not a directory", [&] {
        ASSERT_EQ(unlink(metrics_dir.c_str()), 0);
        ASSERT_EQ(mkdir(metrics_dir.c_str(), 0755), 0);
    });
}

// A small file system of its own: full, then read-only. Mounting needs root, as the test runs in CI.
TEST_F(MetricsDirTest, FullOrReadOnlyFileSystem)
{
    ASSERT_EQ(geteuid(), 0u) << "this test mounts a small tmpfs and must run as root";
    ASSERT_EQ(mkdir(metrics_dir.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", metrics_dir.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{metrics_dir};
    EXPECT_EQ(three_writes(), std::vector<std::string>{});
    ASSERT_NE(vlk::sim::read_file_if_exists(prom), "");

    // Full: the file stays as it was last written, and that is said.
    std::string filler = metrics_dir + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    char block[4096] = {};
    while (write(fd, block, sizeof(block)) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
    fails_once_then_recovers("No space left on device", [&] { ASSERT_EQ(unlink(filler.c_str()), 0); });

    ASSERT_EQ(mount(nullptr, metrics_dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
    fails_once_then_recovers("Read-only file system", [&] {
        ASSERT_EQ(mount(nullptr, metrics_dir.c_str(), nullptr, MS_REMOUNT, nullptr), 0) << strerror(errno);
    });
}

}  // namespace
