#include "Platform/Saturating.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace platform;

// Sums held at the int64 range both ways: a size summed past the largest stays the largest, never
// wraps to a small or negative one that would pass a space test.
TEST(Saturating, AddHoldsAtTheRange) {
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
    const struct {
        std::int64_t a, b, sum;
    } rows[] = {
        {0, 0, 0},
        {2, 3, 5},
        {-7, 3, -4},
        {kMost - 1, 1, kMost},
        {kMost, 1, kMost},
        {kMost, kMost, kMost},
        {1, kMost, kMost},
        {kMost, -1, kMost - 1},
        {kMost, kLeast, -1},
        {kLeast, -1, kLeast},
        {kLeast, kLeast, kLeast},
        {-1, kLeast, kLeast},
        {kLeast + 1, -1, kLeast},
    };
    for (const auto& row : rows)
        EXPECT_EQ(saturatingAdd(row.a, row.b), row.sum) << row.a << " + " << row.b;
    static_assert(saturatingAdd(kMost, 1) == kMost, "usable in constant expressions");
}
