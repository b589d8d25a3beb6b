// Shared by the tests on a faked node: a fixture that fails (not skips) without umockdev's preload,
// the drives most tests put on it, and running the daemon and sg3-utils under the preload.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_node.h"
#include "process.h"

namespace wuxo_sg {

// A 12-second cycle, in days.
extern const char CYCLE_12S[];

// A disk of the model the daemon collects from.
FakeDrive disk(uint64_t wwn, const std::string &serial, uint64_t history);

class FakeNodeTest : public ::testing::Test {
protected:
    void SetUp() override;
    std::unique_ptr<FakeNode> node;
    // The real daemon on the faked node, with extra arguments.
    std::unique_ptr<wuxo_e2e::Daemon> start(const std::vector<std::string> &args);
    // Runs the daemon until it finished a cycle and then left one out for the touch file, so nothing
    // moves on the node afterwards; false when that does not happen within a minute.
    bool run_one_cycle(wuxo_e2e::Daemon &daemon);
    // An sg3-utils tool under the preload.
    wuxo_e2e::Result tool(const std::vector<std::string> &argv);
    // Dump files of the drive with this serial number.
    std::vector<std::string> dumps_of(const std::string &serial) const;
    int runs = 0;
};

}  // namespace wuxo_sg
