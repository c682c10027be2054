#pragma once

// Sizes read here are summed and compared with the saturating arithmetic.
#include "Platform/Saturating.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Bytes available to the user on the volume holding `path` (on macOS: the volume's available capacity
// for important usage; here statvfs's f_bavail × f_frsize). Nothing when the path is missing, the
// query fails or the product does not fit in 64 signed bits.
std::optional<std::int64_t> freeBytes(const std::string& path);

// The block most volumes allocate files in.
inline constexpr std::int64_t kUsualBlockSize = 4096;

// The block the volume holding `path` allocates files in (statvfs's f_frsize, else f_bsize): what a
// one-byte file costs there. kUsualBlockSize when it cannot be read or is not between 512 bytes and
// 1 MiB.
std::int64_t blockSize(const std::string& path);

// blockSize's choice from statvfs's two fields: f_frsize, else (when it is 0) f_bsize; then
// kUsualBlockSize when that is not between 512 bytes and 1 MiB.
std::int64_t blockSizeOf(unsigned long fragmentSize, unsigned long blockSize);

// What `size` bytes occupy on a volume of `block`-byte blocks: whole blocks, saturating at the
// largest int64; nothing for an empty or negative size.
std::int64_t inWholeBlocks(std::int64_t size, std::int64_t block);

} // namespace platform
