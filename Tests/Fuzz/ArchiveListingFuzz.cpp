// The archive listings read before extraction: any bytes, read as each kind of archive, give a
// size that is not negative, none, or the refusal of a listing that cannot be read or of a bomb;
// a listing decompresses at most the room it is given and a little more, and however large the
// room, at most a hundred times the archive's own size (or the floor) and one piece more.

#include "FuzzSupport.hpp"
#include "PelKit/Update/Archive/ListingInternal.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace {

namespace listing = pelkit::listing;

// The listing bounded by `room` (none: unbounded), held to decompress no more than the room and a
// little more, and no more than its bound by the archive's size and one piece; what it reports as
// it goes only grows and never passes what it reports at the end.
std::optional<std::int64_t> boundedListing(const pelkit::Url& url, pelkit::ArchiveFormat format,
                                           std::optional<std::int64_t> room, std::int64_t archiveBytes) {
    std::int64_t most = listing::add_sat(listing::bombLimit(archiveBytes), listing::kPiece);
    if (room) most = std::min(most, listing::add_sat(*room, listing::kMostPastRoom));
    std::int64_t reported = 0;
    listing::Bounds bounds;
    bounds.room = room;
    // A listing that is refused has decompressed what it last reported.
    bounds.onDecompressed = [&](std::int64_t total) {
        pelfuzz::require(total >= reported && total <= most);
        reported = total;
    };
    const listing::Result result = listing::read(url, format, bounds);
    pelfuzz::require(result.decompressed <= most && reported <= result.decompressed);
    return result.bytes;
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

    using Format = pelkit::ArchiveFormat;
    const auto url = pelkit::Url::fromFilePath(path);
    // The room from the input's last byte, from a few bytes to a hundred TiB: a listing bounded by
    // a room ends early only past it, so a count within the room, or a refusal, is what the
    // unbounded listing gives too.
    const std::int64_t archiveBytes = static_cast<std::int64_t>(size);
    const std::int64_t room = size == 0 ? 0 : (std::int64_t{1} << (data[size - 1] % 48)) - 1;
    for (Format format : {Format::zip, Format::targz, Format::tbz, Format::dmg}) {
        std::optional<std::optional<std::int64_t>> whole, bounded;
        for (auto* outcome : {&whole, &bounded}) {
            try {
                *outcome = boundedListing(url, format, outcome == &whole ? std::nullopt : std::optional(room),
                                          archiveBytes);
                pelfuzz::require(!**outcome || ***outcome >= 0);
            } catch (const pelkit::PelError& e) {
                pelfuzz::require(format != Format::dmg && e.code() == pelkit::ErrorCode::UNS_ARCHIVE_FORMAT &&
                                 (e.message().starts_with("cannot read the archive's listing: ") ||
                                  e.message().ends_with("refused as a bomb")));
                // Whatever the names in it, a refusal is one line of the journal.
                pelfuzz::require(e.message().find_first_of("\n\r") == std::string::npos);
            }
        }
        if (!bounded)
            pelfuzz::require(!whole);
        else if (!*bounded || **bounded <= room)
            pelfuzz::require(whole == bounded);
    }
    return 0;
}
