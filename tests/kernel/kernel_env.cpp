/*
 * Shared pieces of the kernel tests: a drive description for the model the daemon collects from,
 * and a fixture that refuses to run outside the test VM, builds a fresh KernelNode for each test,
 * starts the daemon and one-shot tools with that node's environment, and lists a drive's dump
 * files. KernelNode is torn down in TearDown, before the next test builds its own.
 */
#include "kernel_env.h"

#include <cstdlib>

#include "sim_fixture.h"

namespace wuxo_kernel {

// 12 seconds out of a 86400-second day: 12 / 86400 = 0.000138888….
const char CYCLE_12S[] = "0.000138888889";

vlk::sim::DriveDesc disk(uint64_t wwn, const std::string &serial, uint64_t history)
{
    vlk::sim::DriveDesc d;
    d.wwn = wwn;
    d.vendor = "VSIMDRV";
    d.product = "VX1000SAS12G0A01";
    d.fw = "KB03";
    d.serial = serial;
    d.history = history;
    d.end = vlk::sim::EndOfHistory::Error;
    return d;
}

void KernelNodeTest::SetUp()
{
    // Outside the VM there is no kernel of ours to test: a broken set-up, not a reason to skip.
    ASSERT_NE(getenv("WUXO_KERNEL_VM"), nullptr)
        << "runs inside the test VM only: ctest -L kernel (tests/kernel/run_in_vm.sh) boots it";
    node = std::make_unique<KernelNode>();
}

void KernelNodeTest::TearDown() { node.reset(); }

std::unique_ptr<wuxo_e2e::Daemon> KernelNodeTest::start(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {wuxo_e2e::wuxo_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Each daemon started in one test gets its own log, run1.log, run2.log and so on, so a
    // restarted daemon never appends to the previous run's output.
    return std::make_unique<wuxo_e2e::Daemon>(argv, node->env(), node->dir + "/run" + std::to_string(++runs) + ".log");
}

wuxo_e2e::Result KernelNodeTest::tool(const std::vector<std::string> &argv)
{
    return wuxo_e2e::run(argv, node->env(), std::chrono::seconds(60));
}

std::vector<std::string> KernelNodeTest::dumps_of(const std::string &serial) const
{
    std::vector<std::string> out;
    // The serial is matched with underscores on both sides, so KVEVT1 does not also pick up the
    // dumps of KVEVT10.
    for (const std::string &name : wuxo_test::list_dir(node->dump_dir()))
        if (name.find("_UDU_" + serial + "_") != std::string::npos)
            out.push_back(name);
    return out;
}

}  // namespace wuxo_kernel
