/*
 * Turns statvfs figures for the volume holding a path into byte counts: free space as available
 * blocks times fragment size, refused when the product passes int64, and an allocation block
 * bounded to a sane range, by which sizes are then rounded up to whole blocks.
 */
#include "Platform/FreeSpace.hpp"

#include "Platform/Saturating.hpp"

#include <algorithm>
#include <limits>
#include <sys/statvfs.h>

namespace platform {

std::optional<std::int64_t> freeBytes(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    unsigned long long bytes = 0;
    // Both fields are widened before multiplying, so an overflow is detected instead of wrapping
    // into a small, wrong count.
    if (__builtin_mul_overflow(static_cast<unsigned long long>(st.f_bavail),
                               static_cast<unsigned long long>(st.f_frsize), &bytes)) {
        return std::nullopt;
    }
    if (bytes > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return static_cast<std::int64_t>(bytes);
}

std::int64_t blockSize(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return kUsualBlockSize;
    return blockSizeOf(st.f_frsize, st.f_bsize);
}

std::int64_t blockSizeOf(unsigned long fragmentSize, unsigned long blockSize) {
    const unsigned long block = fragmentSize != 0 ? fragmentSize : blockSize;
    // Example: f_frsize 0 and f_bsize 256 picks 256, which is below 512, so 4096 is returned.
    if (block < 512 || block > (1UL << 20)) return kUsualBlockSize;
    return static_cast<std::int64_t>(block);
}

std::int64_t inWholeBlocks(std::int64_t size, std::int64_t block) {
    if (size <= 0) return 0;
    // A block of zero or less is treated as 1, so the division below cannot fault.
    block = std::max<std::int64_t>(block, 1);
    // Ceiling division: size 5000 in 4096-byte blocks gives 1 + 1 = 2 blocks, so 8192.
    const std::int64_t blocks = size / block + (size % block != 0 ? 1 : 0);
    return mul_sat(blocks, block);
}

} // namespace platform
