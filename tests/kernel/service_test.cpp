// The packaged daemon as an operator runs it, on a node that systemd booted: the .deb installed
// with dpkg, configured in /etc/default/wuxo and the system identity file, started as
// wuxo.service in its hardened unit, pulling a drive that the real kernel runs. And the unit
// without a setting it needs: stopped with the setting named, not restarted in a loop.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "kernel_env.h"
#include "sim/file_util.h"
#include "sim_fixture.h"

using namespace wuxo_kernel;
using wuxo_e2e::count;

namespace {

const char UNIT[] = "wuxo.service";
const char SETTINGS[] = "/etc/default/wuxo";
const char IDENTITY[] = "/etc/wuxo/system.conf";
const char DUMP_DIR[] = "/common/tmp/wuxo/";
const char WUXOCTL[] = "/usr/sbin/wuxoctl";
const gid_t DISK_GID = 6;
// The node's own drives through udev, its state where the unit may write.
const char NODE_SETTINGS[] = "WUXO_OPTS=\"-C 1\"\nVLK_DRIVES=sg\nVLK_SIM_DIR=/var/lib/wuxo\n";

wuxo_e2e::Result shell(const std::string &command)
{
    return wuxo_e2e::run({"/bin/sh", "-c", command}, {}, std::chrono::seconds(120));
}

// The package scripts/package.sh made.
std::string package_file()
{
    for (const std::string &name : wuxo_test::list_dir(WUXO_DEB_DIR))
        if (name.rfind("wuxo_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".deb")
            return std::string(WUXO_DEB_DIR) + "/" + name;
    return "";
}

// What systemd says of the unit.
std::map<std::string, std::string> unit_properties()
{
    auto r = shell(std::string("systemctl show ") + UNIT +
                   " -p Type,ActiveState,SubState,Result,ExecMainStatus,NRestarts,MainPID,RestartUSec");
    std::map<std::string, std::string> p;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (size_t eq = line.find('='); eq != std::string::npos)
            p[line.substr(0, eq)] = line.substr(eq + 1);
    return p;
}

// The journal's position now: what the unit logs from here on is read after it.
std::string journal_cursor()
{
    auto r = shell("journalctl -q -n 0 --show-cursor");
    size_t at = r.out.find("-- cursor: ");
    return at == std::string::npos ? "" : r.out.substr(at + 11, r.out.find('\n', at) - at - 11);
}

std::string unit_journal(const std::string &cursor)
{
    return shell(std::string("journalctl -q -o cat --no-pager -u ") + UNIT + " --after-cursor='" + cursor + "'").out;
}

// Waits until the unit's journal since `cursor` holds `line`; the journal either way.
std::string wait_for_journal(const std::string &cursor, const std::string &line, int seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string j;
    while ((j = unit_journal(cursor)).find(line) == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return j;
}

// systemd's "5s" or "500ms".
std::chrono::milliseconds restart_delay(const std::string &text)
{
    std::smatch m;
    if (std::regex_match(text, m, std::regex("([0-9]+)(s|ms)")))
        return std::chrono::milliseconds(std::stol(m[1]) * (m[2] == "s" ? 1000 : 1));
    ADD_FAILURE() << "RestartUSec=" << text << " is not a delay this test reads";
    return std::chrono::milliseconds(0);
}

// The real and effective ids of a process, from its /proc status line ("Uid:" or "Gid:").
std::vector<unsigned> ids(pid_t pid, const std::string &key)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::vector<unsigned> out;
    for (std::string line; std::getline(f, line);)
        if (line.rfind(key, 0) == 0) {
            std::istringstream values(line.substr(key.size()));
            for (unsigned v; values >> v;)
                out.push_back(v);
        }
    return out;
}

class KernelServiceTest : public KernelNodeTest {
protected:
    void SetUp() override
    {
        KernelNodeTest::SetUp();
        ASSERT_EQ(vlk::sim::read_file("/proc/1/comm"), "systemd\n") << "the VM was not booted with systemd as init";
        if (!installed)
            install();
    }

    // The package installed as an operator does. Its postinst starts the unit at once, on the
    // settings it ships: a node not yet configured.
    void install()
    {
        std::string deb = package_file();
        ASSERT_FALSE(deb.empty()) << "no wuxo_*.deb in " << WUXO_DEB_DIR
                                  << ": scripts/package.sh builds it (scripts/test.sh runs it before the kernel tests)";
        // Other packages' triggers (man-db's index: minutes under emulation) are left pending.
        auto r = shell("DEBIAN_FRONTEND=noninteractive dpkg -i --no-triggers " + deb);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        shipped_settings = vlk::sim::read_file(SETTINGS);
        installed = true;
    }

    // Settings as an operator writes them; a missing identity file when `identity` is empty.
    void configure(const std::string &settings, const std::string &identity)
    {
        vlk::sim::write_file_atomic(SETTINGS, settings);
        if (identity.empty()) {
            ::unlink(IDENTITY);
        } else {
            vlk::sim::make_dirs("/etc/wuxo");
            vlk::sim::write_file_atomic(IDENTITY, identity);
        }
    }

    // `systemctl restart`, the unit's failed state cleared first; its exit status.
    int restart()
    {
        shell(std::string("systemctl reset-failed ") + UNIT);
        return shell(std::string("systemctl restart ") + UNIT).status;
    }

    void TearDown() override
    {
        shell(std::string("systemctl stop ") + UNIT);
        KernelNodeTest::TearDown();
    }

    static inline bool installed = false;
    static inline std::string shipped_settings;
};

// A node whose settings lack something the daemon needs: systemd reports the unit failed with
// status 2 and keeps it stopped past its restart delay, and the journal names what is missing.
TEST_F(KernelServiceTest, MissingSettingStopsTheUnitWithoutRestarts)
{
    struct Case {
        const char *name;
        std::string settings;
        std::string journal_line;
    };
    const Case cases[] = {
        {"the settings as shipped", shipped_settings, "VLK_SIM_DIR is not set"},
        {"no identity file", NODE_SETTINGS,
         std::string("cannot read the system identity ") + IDENTITY + ": No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.settings, "");
        std::string cursor = journal_cursor();
        EXPECT_NE(restart(), 0);
        std::this_thread::sleep_for(restart_delay(unit_properties()["RestartUSec"]) + std::chrono::seconds(2));
        auto p = unit_properties();
        std::string journal = wait_for_journal(cursor, c.journal_line, 10);
        EXPECT_EQ(p["ActiveState"], "failed") << journal;
        EXPECT_EQ(p["Result"], "exit-code");
        EXPECT_EQ(p["ExecMainStatus"], "2");
        EXPECT_EQ(p["NRestarts"], "0") << journal;
        EXPECT_EQ(count(journal, c.journal_line), 1) << journal;
    }
}

// A configured node: the daemon runs as its own user, systemd has its readiness, and it pulls the
// node's drive: the dump is the drive's history byte for byte, and wuxoctl reads the drive pulled.
// The drive is there when the unit starts, or comes after it (a node whose disks udev had not
// yet found at boot, or its first disk plugged in later: udev then loads the SCSI generic driver).
struct PullCase {
    const char *name;
    uint64_t wwn;
    const char *serial;
    bool drive_first;
};

void PrintTo(const PullCase &c, std::ostream *os) { *os << c.name; }

class KernelServicePullTest : public KernelServiceTest, public ::testing::WithParamInterface<PullCase> {};

TEST_P(KernelServicePullTest, RunsAsItsUserAndPullsTheDrive)
{
    const PullCase &c = GetParam();
    vlk::sim::DriveDesc d = disk(c.wwn, c.serial, 600 * 1024);
    configure(NODE_SETTINGS, vlk::sim::read_file(node->system_conf()));
    if (c.drive_first) {
        node->add(0, d);
    } else {
        ASSERT_EQ(shell("modprobe -r sg").status, 0);
        ASSERT_NE(access("/sys/module/sg", F_OK), 0) << "the SCSI generic driver is still loaded";
    }
    std::string cursor = journal_cursor();
    ASSERT_EQ(restart(), 0) << unit_journal(cursor);

    auto p = unit_properties();
    EXPECT_EQ(p["Type"], "notify");
    EXPECT_EQ(p["ActiveState"], "active") << unit_journal(cursor);
    EXPECT_EQ(p["SubState"], "running");
    pid_t pid = std::stoi(p["MainPID"]);
    ASSERT_GT(pid, 0);
    const passwd *wuxo = getpwnam("wuxo");
    ASSERT_NE(wuxo, nullptr) << "the package made no user wuxo";
    EXPECT_NE(wuxo->pw_uid, 0u);
    EXPECT_EQ(ids(pid, "Uid:"), std::vector<unsigned>(4, wuxo->pw_uid));
    EXPECT_EQ(ids(pid, "Gid:"), std::vector<unsigned>(4, DISK_GID));
    if (!c.drive_first)
        node->add(0, d);

    std::string wwn = vlk::sim::wwn_text(c.wwn);
    std::string finished = "WUXO finished on PD " + wwn;
    std::string journal = wait_for_journal(cursor, finished, 90);
    ASSERT_EQ(count(journal, finished), 1) << journal;
    EXPECT_EQ(count(journal, "Error"), 0) << journal;

    std::vector<std::string> dumps;
    for (const std::string &name : wuxo_test::list_dir(DUMP_DIR))
        if (name.find("_UDU_" + std::string(c.serial) + "_") != std::string::npos)
            dumps.push_back(name);
    ASSERT_EQ(dumps.size(), 1u) << ::testing::PrintToString(dumps);
    std::string dump = DUMP_DIR + dumps[0];
    EXPECT_TRUE(vlk::sim::read_file(dump) == wuxo_test::expected_history(d)) << dump << " differs from the history";
    struct stat st;
    ASSERT_EQ(stat(dump.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, wuxo->pw_uid);

    // As the settings file tells the operator to run it.
    auto r = shell(std::string("set -a; . ") + SETTINGS + "; set +a; " + WUXOCTL + " status --json " + wwn);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto drives = nlohmann::json::parse(r.out)["drives"];
    ASSERT_EQ(drives.size(), 1u) << r.out;
    EXPECT_EQ(drives[0]["wwn"], wwn) << r.out;
    EXPECT_EQ(drives[0]["state"], "pulled") << r.out;
    EXPECT_EQ(drives[0]["dump"]["file"], dump) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Service, KernelServicePullTest,
                         ::testing::Values(PullCase{"DriveBeforeTheStart", 0x5000C50000004D00ull, "KVSVC0", true},
                                           PullCase{"DriveAfterTheStart", 0x5000C50000004D01ull, "KVSVC1", false}),
                         [](const ::testing::TestParamInfo<PullCase> &i) { return std::string(i.param.name); });

}  // namespace
