#pragma once

// Arithmetic on sizes held at the int64 range: a size summed, subtracted or scaled from foreign
// figures (a server's length, a tree's files, an advertised size) stays at the largest (or least)
// value instead of wrapping around to one that would pass a space test.

#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace platform {

constexpr std::int64_t add_sat(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

constexpr std::int64_t sub_sat(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

constexpr std::int64_t mul_sat(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    if (!__builtin_mul_overflow(a, b, &product)) return product;
    return (a < 0) == (b < 0) ? std::numeric_limits<std::int64_t>::max()
                              : std::numeric_limits<std::int64_t>::min();
}

// `x` as a `To`, held at `To`'s range: a 64-bit size a header gives unsigned is at most the
// largest int64, never a negative one.
template <class To, class From> constexpr To saturate_cast(From x) {
    static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
    if (std::cmp_less(x, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
    if (std::cmp_greater(x, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(x);
}

} // namespace platform
