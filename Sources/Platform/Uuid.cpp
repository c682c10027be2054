/*
 * Draws 16 random bytes from OpenSSL, stamps them as a version-4 UUID, and formats them as
 * upper-case hex. If the random source fails, it throws instead of returning the zero-filled
 * array.
 */
#include "Platform/Uuid.hpp"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace platform {

std::string uuidV4() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
        throw std::runtime_error("random bytes unavailable");
    // The high nibble of byte 6 becomes 4, which marks the version, and the top two bits of byte 8
    // become binary 10, which marks the variant.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < b.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 hex digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 15]);
    }
    return out;
}

} // namespace platform
