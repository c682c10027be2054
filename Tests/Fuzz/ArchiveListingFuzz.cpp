// The archive listings read before extraction: any bytes, read as each kind of archive, give a
// size that is not negative, none, or the refusal of a listing that cannot be read; bounded by a
// room, a listing decompresses at most the room and one piece more, whatever the bytes declare.

#include "FuzzSupport.hpp"
#include "PelKit/Update/Archive/ExpandedSize.hpp"
#include "PelKit/Update/Install/Installer.hpp"

#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace {

// The listing bounded by `room`, held to decompress no more than the room and one piece; what it
// reports as it goes only grows and never passes what it reports at the end.
std::optional<std::int64_t> boundedListing(const pelkit::Url& url, pelkit::Installer::Format format,
                                           std::int64_t room) {
    namespace expanded = pelkit::expanded;
    std::int64_t decompressed = 0;
    std::int64_t reported = 0;
    expanded::Bounds bounds;
    bounds.room = room;
    bounds.decompressed = &decompressed;
    bounds.onDecompressed = [&](std::int64_t total) {
        pelfuzz::require(total >= reported && total <= room + expanded::kDecompressedBeyondRoom);
        reported = total;
    };
    auto held = [&] {
        pelfuzz::require(decompressed <= room + expanded::kDecompressedBeyondRoom &&
                         reported <= decompressed);
    };
    try {
        const auto size = expanded::listing(url, format, bounds);
        held();
        return size;
    } catch (...) {
        held();
        throw;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "pel-fuzz-archive-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        pelfuzz::require(fd >= 0);
        ::close(fd);
        return pattern;
    }();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    pelfuzz::require(file != nullptr);
    pelfuzz::require(std::fwrite(data, 1, size, file) == size);
    pelfuzz::require(std::fclose(file) == 0);

    using Format = pelkit::Installer::Format;
    const auto url = pelkit::Url::fromFilePath(path);
    // A listing bounded by a room ends early only past it: a count within the room, or a
    // refusal, is what the whole listing gives too.
    const pelkit::Installer::ListingBounds bounds{static_cast<std::int64_t>(size) * 4, {}};
    for (Format format : {Format::zip, Format::targz, Format::tbz, Format::dmg}) {
        std::optional<std::optional<std::int64_t>> whole, bounded;
        for (auto* outcome : {&whole, &bounded}) {
            try {
                if (outcome == &whole) {
                    *outcome = pelkit::Installer::expandedSize(url, format);
                } else {
                    *outcome = boundedListing(url, format, *bounds.room);
                }
                pelfuzz::require(!**outcome || ***outcome >= 0);
            } catch (const pelkit::PelError& e) {
                pelfuzz::require(format != Format::dmg && e.code() == pelkit::ErrorCode::UNS_ARCHIVE_FORMAT &&
                                 e.message().starts_with("cannot read the archive's listing: "));
            }
        }
        if (!bounded)
            pelfuzz::require(!whole);
        else if (!*bounded || **bounded <= *bounds.room)
            pelfuzz::require(whole == bounded);
    }
    return 0;
}
