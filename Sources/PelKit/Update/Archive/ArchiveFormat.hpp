#pragma once

#include "Platform/Url.hpp"

#include <cstdint>
#include <optional>

namespace pelkit {

// What a downloaded update file is (Installer::Format names it for the installer).
enum class ArchiveFormat { zip, dmg, targz, tbz, pkg, unknown };

// Content first (a disk image's trailer, then leading magic bytes), then the file name. Never fails.
ArchiveFormat detectArchiveFormat(const platform::Url& file);

// A disk image ends in a trailer of this many bytes that begins "koly".
inline constexpr std::int64_t kImageTrailerBytes = 512;

struct ImageTrailer {
    std::int64_t fileSize; // the whole file's, the trailer included
    std::int64_t declared; // the image's own size: the trailer's sector count, in bytes
};

// The trailer of the regular file open at `fd`, the one reader of it for detecting a format and
// for listing an image; nothing where the file's last kImageTrailerBytes cannot be read or do not
// begin "koly".
std::optional<ImageTrailer> imageTrailer(int fd);

} // namespace pelkit
