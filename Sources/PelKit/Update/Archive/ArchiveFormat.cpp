// What a downloaded update file is, from its content and then its name, and a disk image's trailer.

#include "PelKit/Update/Archive/ArchiveFormat.hpp"

#include "Platform/Ascii.hpp"
#include "Platform/Endian.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/Io.hpp"
#include "Platform/Saturating.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

namespace pelkit {

namespace {

constexpr std::int64_t kSector = 512;
// Where the trailer keeps the image's sector count, big-endian.
constexpr std::size_t kSectorCountAt = 492;

// Reads up to `n` bytes at `offset`; fewer on end of file, nothing on error.
std::string readAt(int fd, off_t offset, std::size_t n) {
    std::string bytes(n, '\0');
    bytes.resize(platform::readFullAt(fd, bytes.data(), n, offset).bytes);
    return bytes;
}

std::optional<ArchiveFormat> formatFromContent(const std::string& path) {
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.isOpen()) return std::nullopt;
    // A disk image ends in a 512-byte trailer that begins "koly". Only that position counts: the
    // four letters elsewhere near the end (a zip's central directory naming "Ekolyte.app") do not.
    // A file that is a trailer alone is decided by its name.
    if (const auto trailer = imageTrailer(fd.get()); trailer && trailer->fileSize > kImageTrailerBytes) {
        return ArchiveFormat::dmg;
    }
    std::string head = readAt(fd.get(), 0, 8);
    auto startsWith = [&](std::string_view magic) { return head.compare(0, magic.size(), magic) == 0; };
    if (head.empty()) return std::nullopt;
    if (startsWith("PK\x03\x04") || startsWith("PK\x05\x06")) return ArchiveFormat::zip;
    if (startsWith("\x1f\x8b")) return ArchiveFormat::targz;
    if (startsWith("BZh")) return ArchiveFormat::tbz;
    if (startsWith("xar!")) return ArchiveFormat::pkg;
    return std::nullopt;
}

ArchiveFormat formatFromName(const std::string& name) {
    std::string lower = platform::asciiLower(name);
    if (lower.ends_with(".zip")) return ArchiveFormat::zip;
    if (lower.ends_with(".dmg")) return ArchiveFormat::dmg;
    if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) return ArchiveFormat::targz;
    if (lower.ends_with(".tbz") || lower.ends_with(".tar.bz2")) return ArchiveFormat::tbz;
    if (lower.ends_with(".pkg")) return ArchiveFormat::pkg;
    return ArchiveFormat::unknown;
}

} // namespace

ArchiveFormat detectArchiveFormat(const platform::Url& file) {
    if (auto byContent = formatFromContent(file.filePath())) return *byContent;
    return formatFromName(file.lastPathComponent());
}

std::optional<ImageTrailer> imageTrailer(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kImageTrailerBytes) return std::nullopt;
    const auto fileSize = static_cast<std::int64_t>(st.st_size);
    std::string trailer(static_cast<std::size_t>(kImageTrailerBytes), '\0');
    const platform::ReadCount got = platform::readFullAt(fd, trailer.data(), trailer.size(),
                                                         static_cast<off_t>(fileSize - kImageTrailerBytes));
    if (got.error != 0 || got.bytes < trailer.size() || !trailer.starts_with("koly")) return std::nullopt;
    const std::uint64_t sectors = platform::loadBigEndian(trailer, kSectorCountAt, 8);
    const std::int64_t declared = platform::mul_sat(platform::saturate_cast<std::int64_t>(sectors), kSector);
    return ImageTrailer{fileSize, declared};
}

} // namespace pelkit
