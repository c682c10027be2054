#include "Platform/FreeSpace.hpp"

#include <limits>
#include <sys/statvfs.h>

namespace platform {

std::optional<std::int64_t> freeBytes(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    unsigned long long bytes = 0;
    if (__builtin_mul_overflow(static_cast<unsigned long long>(st.f_bavail),
                               static_cast<unsigned long long>(st.f_frsize), &bytes)) {
        return std::nullopt;
    }
    if (bytes > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return static_cast<std::int64_t>(bytes);
}

std::int64_t blockSize(const std::string& path) {
    constexpr std::int64_t kUsual = 4096;
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return kUsual;
    const unsigned long block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    if (block < 512 || block > (1UL << 20)) return kUsual;
    return static_cast<std::int64_t>(block);
}

} // namespace platform
