/*
 * Checks that elapsedMilliseconds truncates seconds toward zero into whole milliseconds (-0.0015
 * gives -1, 9.2e15 still fits in int64) and returns 0 when the result overflows or the input is
 * infinite or NaN.
 */
#include "PelKit/Engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

using namespace pelkit;

TEST(EngineElapsed, MillisecondsAreTruncatedTowardZeroAndNeverFail) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, std::int64_t>> cases = {
        {1.2349, 1234}, {0.0, 0},      {0.0009, 0},
        {-0.0015, -1},  {-2.5, -2500}, {9.2e15, 9200000000000000000},
        {9.3e15, 0},    {-9.3e15, 0},  {1e300, 0},
        {inf, 0},       {-inf, 0},     {std::nan(""), 0},
    };
    for (const auto& [seconds, ms] : cases) {
        EXPECT_EQ(elapsedMilliseconds(seconds), ms) << seconds;
    }
}
