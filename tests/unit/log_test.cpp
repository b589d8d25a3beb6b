// The log line format, levels, the 511-character cut and whole lines from two threads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <thread>

#include "capture.h"
#include "env_guard.h"
#include "core/settings.h"
#include "sim_fixture.h"

using namespace wuxo_test;

class LogTest : public SimTest {};

TEST_F(LogTest, LineIsTimeStampPidAndMessage)
{
    std::string out = capture_stdout([] { wuxo_log(WUXO_ERROR, "drive %s failed %d", "A", 7); });
    std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \{(\d+)\} drive A failed 7\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, line)) << out;
    EXPECT_EQ(std::stoi(m[1]), getpid());
}

// The pid is asked of the kernel once: a child forked after the parent logged must still print
// its own.
TEST_F(LogTest, ForkedChildPrintsItsOwnPid)
{
    capture_stdout([] { wuxo_log(WUXO_ERROR, "parent"); });
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        wuxo_log(WUXO_ERROR, "child");
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;)
        out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\{(\d+)\} child\n$)"))) << out;
    EXPECT_EQ(std::stoi(m[1]), child);
}

TEST_F(LogTest, PrintsOnlyLevelsUpToTheSetting)
{
    for (int setting = 0; setting <= 4; setting++) {
        log_level = setting;
        std::string out = capture_stdout([] {
            for (int level = 0; level <= 4; level++)
                wuxo_log(level, "level %d", level);
        });
        auto msgs = log_messages(out);
        ASSERT_EQ(msgs.size(), (size_t)setting + 1) << out;
        for (int level = 0; level <= setting; level++)
            EXPECT_EQ(msgs[(size_t)level], "level " + std::to_string(level));
    }
}

TEST_F(LogTest, MessageIsCutAt511Characters)
{
    std::string longmsg(700, 'x');
    std::string out = capture_stdout([&] { wuxo_log(WUXO_DEBUG, "%s", longmsg.c_str()); });
    auto msgs = log_messages(out);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], std::string(511, 'x'));
}

TEST_F(LogTest, TwoThreadsNeverInterleaveWithinALine)
{
    const int per_thread = 2000;
    std::string out = capture_stdout([&] {
        std::thread a([&] {
            for (int i = 0; i < per_thread; i++)
                wuxo_log(WUXO_PROGRESS, "%s", std::string(200, 'a').c_str());
        });
        std::thread b([&] {
            for (int i = 0; i < per_thread; i++)
                wuxo_log(WUXO_PROGRESS, "%s", std::string(200, 'b').c_str());
        });
        a.join();
        b.join();
    });
    auto msgs = log_messages(out);
    ASSERT_EQ(msgs.size(), (size_t)2 * per_thread);
    for (const auto &m : msgs)
        ASSERT_TRUE(m == std::string(200, 'a') || m == std::string(200, 'b')) << m;
}

// A corrupted identity field must neither garble the log nor forge a line of its own.
TEST_F(LogTest, UnprintableBytesAreEscaped)
{
    std::string out = capture_stdout([] {
        wuxo_log(WUXO_ERROR, "serial %s\tend", "A\x01\nB\xff");
        wuxo_log(WUXO_ERROR, "showpd failed -- %s\n", "busy");
    });
    auto lines = split_lines(out);
    ASSERT_EQ(lines.size(), 3u) << out;  // the second message's own newline ends it
    auto msgs = log_messages(out);
    EXPECT_EQ(msgs[0], "serial A\\x01\\x0AB\\xFF\tend");
    EXPECT_EQ(msgs[1], "showpd failed -- busy");
}

// A time the calendar conversion cannot hold prints a fixed text, never what an unset tm holds.
TEST_F(LogTest, TimeBeyondTheCalendarPrintsAPlaceholder)
{
    for (time_t t : {(time_t)INT64_MAX, (time_t)INT64_MIN}) {
        char buf[32];
        memset(buf, 'x', sizeof(buf));
        get_time_local(t, buf, sizeof(buf));
        EXPECT_STREQ(buf, "invalid-time");
        memset(buf, 'x', sizeof(buf));
        get_time_global(t, buf, sizeof(buf));
        EXPECT_STREQ(buf, "invalid-time");
    }
}

TEST_F(LogTest, TimeFormattersUseTheDaemonFormat)
{
    EnvGuard env;
    env.set("TZ", "UTC");
    char buf[32];
    get_time_global(1457067967, buf, sizeof(buf));  // 2016-03-04 05:06:07 UTC
    EXPECT_STREQ(buf, "2016-03-04_05:06:07_GMT");
    get_time_local(1457067967, buf, sizeof(buf));
    EXPECT_STREQ(buf, "2016-03-04_05:06:07_UTC");
}

// Into the journal (JOURNAL_STREAM names standard output's device and inode) every line starts
// with its syslog priority and is otherwise the same; elsewhere, even with the variable inherited
// for another stream, nothing changes.
TEST_F(LogTest, JournalLinesCarryTheirPriority)
{
    EnvGuard env;
    auto lines_with = [&](bool same_stream) {
        return split_lines(capture_stdout([&] {
            struct stat st;
            ASSERT_EQ(fstat(STDOUT_FILENO, &st), 0);
            std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (same_stream ? 0 : 1));
            env.set("JOURNAL_STREAM", stream.c_str());
            for (int level = 0; level <= 4; level++)
                wuxo_log(level, "level %d", level);
        }));
    };
    std::vector<std::string> journal = lines_with(true), other = lines_with(false);
    ASSERT_EQ(journal.size(), 5u);
    ASSERT_EQ(other.size(), 5u);
    const char *priority[] = {"<1>", "<5>", "<3>", "<6>", "<7>"};
    for (size_t level = 0; level < 5; level++) {
        EXPECT_EQ(journal[level], priority[level] + other[level]) << level;
        EXPECT_EQ(log_messages(other[level] + "\n"), std::vector<std::string>{"level " + std::to_string(level)});
    }
}
