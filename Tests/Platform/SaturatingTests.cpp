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
        EXPECT_EQ(add_sat(row.a, row.b), row.sum) << row.a << " + " << row.b;
    static_assert(add_sat(kMost, 1) == kMost, "usable in constant expressions");
}

// A difference past either end stays at that end: the space a writer took, read from two figures of
// which either may be absurd, never wraps to a small or negative one.
TEST(Saturating, SubtractHoldsAtTheRange) {
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
    const struct {
        std::int64_t a, b, difference;
    } rows[] = {
        {0, 0, 0},
        {5, 3, 2},
        {3, 5, -2},
        {-7, -3, -4},
        {kMost, 0, kMost},
        {kMost, -1, kMost},
        {kMost - 1, -1, kMost},
        {0, kLeast, kMost},
        {-1, kLeast, kMost},
        {kMost, kLeast, kMost},
        {kLeast, 1, kLeast},
        {kLeast + 1, 1, kLeast},
        {kLeast, kMost, kLeast},
        {-2, kMost, kLeast},
        {-1, kMost, kLeast},
        {kMost, kMost, 0},
        {kLeast, kLeast, 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(sub_sat(row.a, row.b), row.difference) << row.a << " - " << row.b;
    static_assert(sub_sat(kLeast, 1) == kLeast, "usable in constant expressions");
}

// A product past either end stays at the end its signs point to: an advertised size scaled up never
// wraps to a small or negative need.
TEST(Saturating, MultiplyHoldsAtTheRangeByItsSigns) {
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
    const struct {
        std::int64_t a, b, product;
    } rows[] = {
        {0, 0, 0},
        {6, 7, 42},
        {-6, 7, -42},
        {6, -7, -42},
        {-6, -7, 42},
        {0, kMost, 0},
        {kLeast, 0, 0},
        {kMost, 1, kMost},
        {kLeast, 1, kLeast},
        {kMost, -1, kLeast + 1},
        {kLeast, -1, kMost},
        {-1, kLeast, kMost},
        {kMost / 3, 3, kMost / 3 * 3},
        {kMost / 3 + 1, 3, kMost},
        {kMost, kMost, kMost},
        {kLeast, kLeast, kMost},
        {kMost, kLeast, kLeast},
        {-(kMost / 3 + 1), 3, kLeast},
        {kMost / 2 + 1, -2, kLeast},
        {kLeast / 2, 2, kLeast},
        {kLeast / 2 - 1, 2, kLeast},
    };
    for (const auto& row : rows)
        EXPECT_EQ(mul_sat(row.a, row.b), row.product) << row.a << " * " << row.b;
    static_assert(mul_sat(kMost, 2) == kMost, "usable in constant expressions");
}

// A foreign unsigned figure read as a size stays the largest int64 past it, never a negative one;
// a signed one past a narrower type's ends stays at the end it passed.
TEST(Saturating, CastHoldsAtTheTargetsRange) {
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    constexpr std::uint64_t kMostUnsigned = std::numeric_limits<std::uint64_t>::max();
    const struct {
        std::uint64_t from;
        std::int64_t to;
    } unsignedRows[] = {
        {0, 0},
        {42, 42},
        {static_cast<std::uint64_t>(kMost) - 1, kMost - 1},
        {static_cast<std::uint64_t>(kMost), kMost},
        {static_cast<std::uint64_t>(kMost) + 1, kMost},
        {0xFFFFFFFFFFFFFFF0u, kMost},
        {kMostUnsigned, kMost},
    };
    for (const auto& row : unsignedRows)
        EXPECT_EQ(saturate_cast<std::int64_t>(row.from), row.to) << row.from;

    const struct {
        std::int64_t from;
        std::int32_t to;
    } narrowerRows[] = {
        {0, 0},
        {-5, -5},
        {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max()},
        {std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1,
         std::numeric_limits<std::int32_t>::max()},
        {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()},
        {std::int64_t{std::numeric_limits<std::int32_t>::min()} - 1,
         std::numeric_limits<std::int32_t>::min()},
        {kMost, std::numeric_limits<std::int32_t>::max()},
        {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int32_t>::min()},
    };
    for (const auto& row : narrowerRows)
        EXPECT_EQ(saturate_cast<std::int32_t>(row.from), row.to) << row.from;
    // A negative figure into an unsigned type is 0, not a wrapped large one.
    EXPECT_EQ(saturate_cast<std::uint64_t>(std::int64_t{-1}), 0u);
    static_assert(saturate_cast<std::int64_t>(kMostUnsigned) == kMost, "usable in constant expressions");
}
