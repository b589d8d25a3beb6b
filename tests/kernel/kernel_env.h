// Shared by the tests on the real kernel: a fixture that fails (not skips) outside the test VM,
// the drives the tests put on the node, and running the daemon and tools against them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel_node.h"
#include "process.h"

namespace wuxo_kernel {

// A 12-second cycle, in days.
extern const char CYCLE_12S[];

// A disk of the model the daemon collects from. Like most drives it answers a read past the end
// of its history with ILLEGAL REQUEST (a GOOD answer without data cannot go through the ring).
vlk::sim::DriveDesc disk(uint64_t wwn, const std::string &serial, uint64_t history);

class KernelNodeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::unique_ptr<KernelNode> node;
    // The real daemon on the node, with extra arguments.
    std::unique_ptr<wuxo_e2e::Daemon> start(const std::vector<std::string> &args);
    // A program on the node (vlk-sim, sg3-utils), to its end.
    wuxo_e2e::Result tool(const std::vector<std::string> &argv);
    // Dump files of the drive with this serial number, partial ones too.
    std::vector<std::string> dumps_of(const std::string &serial) const;
    int runs = 0;
};

}  // namespace wuxo_kernel
