/*
 * Checks the text form of a duration in seconds: floored to whole milliseconds, trailing zeros
 * dropped, one digit kept after the point.
 */
#include "Tally/Signals/DurationSignalTracker.hpp"
#include "Tally/Support/SignalTestFixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Examples: 86400.5 stays "86400.5", 0.001 keeps all three decimals, and 12 becomes "12.0".
TEST(DurationText, FlooredToMillisecondsWithAPoint) {
    const std::vector<std::pair<double, std::string>> table = {
        {2.0004, "2.0"},  {59.9999, "59.999"}, {0.0004, "0.0"},      {12, "12.0"}, {3.2574, "3.257"},
        {0.001, "0.001"}, {0.0, "0.0"},        {86400.5, "86400.5"}, {1.1, "1.1"},
    };
    for (const auto& [seconds, text] : table) {
        EXPECT_EQ(tally::durationText(seconds), text) << seconds;
    }
}

} // namespace
