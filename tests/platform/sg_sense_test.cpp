// How a Linux node's drive transport reads a CHECK CONDITION and the driver's residual: what is
// retried, what counts as done, and how many bytes a command moved.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/sg_sense.h"

using vlk::host::check_verdict;
using vlk::host::CheckVerdict;
using vlk::host::transferred_length;

namespace {

std::vector<uint8_t> fixed(uint8_t response, uint8_t key, uint8_t asc, uint8_t ascq)
{
    std::vector<uint8_t> s(18, 0);
    s[0] = response;
    s[2] = key;
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
    return s;
}

std::vector<uint8_t> descriptor(uint8_t response, uint8_t key, uint8_t asc, uint8_t ascq)
{
    return {response, key, asc, ascq, 0, 0, 0, 0};
}

TEST(HostSgSense, VerdictAndBytesMovedOfEachCheckCondition)
{
    const uint32_t piece = 262144;
    struct Case {
        const char *what;
        std::vector<uint8_t> sense;
        CheckVerdict verdict;
        uint32_t moved_without_residual, moved_with_residual_4096;
    } cases[] = {
        {"recovered error", fixed(0x70, 0x1, 0x17, 0x01), CheckVerdict::Recovered, piece, piece - 4096},
        {"recovered error, descriptor format", descriptor(0x72, 0x1, 0x17, 0x01), CheckVerdict::Recovered, piece,
         piece - 4096},
        {"unit attention", fixed(0x70, 0x6, 0x29, 0x00), CheckVerdict::Retry, 0, 0},
        // An earlier command's error: this one did not run, even when it reads as recovered.
        {"deferred error", fixed(0x71, 0x1, 0x17, 0x01), CheckVerdict::Retry, 0, 0},
        {"deferred error, descriptor format", descriptor(0x73, 0x3, 0x11, 0x00), CheckVerdict::Retry, 0, 0},
        // Refused before running: nothing moved, whatever the residual.
        {"illegal request", fixed(0x70, 0x5, 0x24, 0x00), CheckVerdict::NotRun, 0, 0},
        {"not ready", fixed(0x70, 0x2, 0x04, 0x01), CheckVerdict::NotRun, 0, 0},
        {"data protect", descriptor(0x72, 0x7, 0x27, 0x00), CheckVerdict::NotRun, 0, 0},
        // Failed while running: a residual the driver set is believed, 0 says nothing.
        {"medium error", fixed(0x70, 0x3, 0x11, 0x00), CheckVerdict::Failed, 0, piece - 4096},
        {"hardware error", descriptor(0x72, 0x4, 0x44, 0x00), CheckVerdict::Failed, 0, piece - 4096},
        {"aborted command", fixed(0x70, 0xB, 0x47, 0x00), CheckVerdict::Failed, 0, piece - 4096},
        {"no sense data", {}, CheckVerdict::Failed, 0, piece - 4096},
        {"not sense data", {0x12, 0x34, 0x56}, CheckVerdict::Failed, 0, piece - 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CheckVerdict v = check_verdict(c.sense.data(), c.sense.size());
        EXPECT_EQ(v, c.verdict);
        EXPECT_EQ(transferred_length(false, v, piece, 0), c.moved_without_residual);
        EXPECT_EQ(transferred_length(false, v, piece, 4096), c.moved_with_residual_4096);
    }
}

TEST(HostSgSense, GoodCommandMovedWhatTheResidualLeaves)
{
    EXPECT_EQ(transferred_length(true, CheckVerdict::Failed, 262144, 0), 262144u);
    EXPECT_EQ(transferred_length(true, CheckVerdict::Failed, 262144, 262144 - 1001), 1001u);
    // A residual beyond the request, or negative, is the driver's error: nothing or all.
    EXPECT_EQ(transferred_length(true, CheckVerdict::Failed, 262144, 300000), 0u);
    EXPECT_EQ(transferred_length(true, CheckVerdict::Failed, 262144, -5), 262144u);
}

}  // namespace
