/*
 * Fixture and helpers for tests on a faked node. `disk` fills a FakeDrive with one fixed vendor,
 * product and firmware, and takes the WWN, serial and history size from the caller. SetUp gives
 * each test a new FakeNode. `start`, `tool` and `dumps_of` then reach that node through its
 * environment and directories. `run_one_cycle` drives a daemon that `start` returned.
 */
#include "sg_env.h"

#include <fstream>

#include "sim_fixture.h"

namespace wuxo_sg {

// 12 s divided by 86400 s per day gives 0.000138888889.
const char CYCLE_12S[] = "0.000138888889";

FakeDrive disk(uint64_t wwn, const std::string &serial, uint64_t history)
{
    FakeDrive d;
    d.desc.wwn = wwn;
    d.desc.vendor = "VSIMDRV";
    d.desc.product = "VX1000SAS12G0A01";
    d.desc.fw = "KB03";
    d.desc.serial = serial;
    d.desc.history = history;
    return d;
}

void FakeNodeTest::SetUp()
{
    // Without the preload the faked devices cannot be reached: that is a broken test set-up, not a
    // reason to skip.
    ASSERT_FALSE(umockdev_preload().empty())
        << "umockdev's preload library " << UMOCKDEV_PRELOAD << " is missing (Debian package umockdev)";
    node = std::make_unique<FakeNode>();
}

std::unique_ptr<wuxo_e2e::Daemon> FakeNodeTest::start(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {wuxo_e2e::wuxo_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The counter is bumped before use, so the first start in a test logs to run1.log, the second
    // to run2.log, and runs do not share a log.
    return std::make_unique<wuxo_e2e::Daemon>(argv, node->env(), node->dir + "/run" + std::to_string(++runs) + ".log");
}

bool FakeNodeTest::run_one_cycle(wuxo_e2e::Daemon &daemon)
{
    using wuxo_e2e::count;
    // The first progress line shows a cycle is under way; after 60 s without it the daemon is left
    // running and false is returned.
    if (!daemon.wait_for([](const std::string &o) { return count(o, "system cycle progress update") >= 1; },
                         std::chrono::seconds(60)))
        return false;
    // The temporary stream closes at the end of this statement, so the empty touch file exists
    // before the wait for the daemon to notice it.
    std::ofstream(node->root() + "/var/opt/vlk/touchfiles/nowuxo") << "";
    bool still = daemon.wait_for([](const std::string &o) { return count(o, "nowuxo configured") >= 1; },
                                 std::chrono::seconds(60));
    daemon.kill_now();
    return still;
}

wuxo_e2e::Result FakeNodeTest::tool(const std::vector<std::string> &argv)
{
    return wuxo_e2e::run(argv, node->env(false), std::chrono::seconds(30));
}

std::vector<std::string> FakeNodeTest::dumps_of(const std::string &serial) const
{
    std::vector<std::string> out;
    // The underscores on both sides keep serial SG1 from matching a dump of SG10.
    for (const std::string &name : wuxo_test::list_dir(node->dump_dir()))
        if (name.find("_UDU_" + serial + "_") != std::string::npos)
            out.push_back(name);
    return out;
}

}  // namespace wuxo_sg
