// A fresh simulated system per test, the daemon's globals reset, the virtual clock installed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "sim/description.h"
#include "virtual_clock.h"

namespace wuxo_test {

// Thrown from a clock hook to stop an endless loop of the code under test.
struct StopLoop {};

class SimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A two-node system with no drives: tests add what they need.
    vlk::sim::SystemDescription sys;
    void write_system();
    // A valid eligible drive owned by nodes (primary, secondary).
    vlk::sim::DriveDesc &add_drive(uint64_t wwn, int primary = 0, int secondary = 1);
    void add_fault(const std::string &fields);
    void clear_faults();
    void set_node(int node);

    std::string dir;       // the simulated system
    std::string root;      // VLK_ROOT of this process
    std::string dump_dir;  // the daemon's dump directory under root
    VirtualClock clock;

    std::vector<std::string> dumps() const;  // file names in the dump directory, sorted
    std::string read(const std::string &path) const;
    std::string trace(uint64_t wwn) const;
    std::vector<std::string> trace_lines(uint64_t wwn) const;

private:
    ClockGuard *guard_ = nullptr;
};

// The drive's history as the simulated drive holds it.
std::string expected_history(const vlk::sim::DriveDesc &d);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string &path);
// Makes a temporary directory.
std::string make_temp_dir(const char *prefix);
void remove_tree(const std::string &path);
int count_lines_containing(const std::string &text, const std::string &needle);

}  // namespace wuxo_test
