#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Unsigned integers stored in `width` bytes (1 to 8) at `at` of `bytes`, most or least
// significant byte first. The caller has checked that the bytes are there.
namespace platform {

inline std::uint64_t loadBigEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

inline std::uint64_t loadLittleEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

} // namespace platform
