/*
 * Checks loading an unsigned integer of a given byte width, at an offset in a byte string, in both
 * big- and little-endian order.
 */
#include "Platform/Endian.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {
// One byte of padding on each side, so a load that strays past its field shows.
constexpr std::string_view kBytes("\xAA\x01\x02\x03\x04\x05\x06\x07\xF8\xBB", 10);
} // namespace

// Widths 2, 4 and 8 from offset 1, plus a single byte, where both orders agree, and a zero width,
// which yields 0.
TEST(Endian, LoadsTwoFourAndEightBytesInEitherOrder) {
    struct Case {
        std::size_t at, width;
        std::uint64_t big, little;
    };
    const Case cases[] = {
        {1, 2, 0x0102, 0x0201},
        {1, 4, 0x01020304, 0x04030201},
        {1, 8, 0x01020304050607F8, 0xF807060504030201},
        {8, 1, 0xF8, 0xF8},
        {3, 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::loadBigEndian(kBytes, c.at, c.width), c.big) << c.at << "/" << c.width;
        EXPECT_EQ(platform::loadLittleEndian(kBytes, c.at, c.width), c.little) << c.at << "/" << c.width;
    }
}

// Bytes of 0xFF must not sign-extend when widened, so all ones stay all ones at both eight and
// four bytes.
TEST(Endian, HighBytesStayUnsigned) {
    constexpr std::string_view ones("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);
    EXPECT_EQ(platform::loadBigEndian(ones, 0, 8), 0xFFFFFFFFFFFFFFFFu);
    EXPECT_EQ(platform::loadLittleEndian(ones, 4, 4), 0xFFFFFFFFu);
}
