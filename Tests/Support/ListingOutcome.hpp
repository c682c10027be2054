#pragma once

// What the listing makes of one file, as a text a table of cases can compare, and what the real
// unpackers leave of it. The bytes of archives no tool writes are made in ArchiveBuilder.hpp.

#include "PelKit/Core/Models.hpp"
#include "PelKit/Update/Archive/ArchiveFormat.hpp"
#include "PelKit/Update/Archive/ListingInternal.hpp"

#include "Support/ArchiveBuilder.hpp"
#include "Support/FakeTools.hpp"
#include "Support/TempDir.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace listingoutcome {

inline constexpr std::string_view kRefused = "cannot read the archive's listing: ";

// A refusal's message without where the reader was (" for the <record> at offset <N>", then the
// entry's name), so that the tables compare reasons; ListingWhereTests.cpp compares the places. A
// refusal that says no place keeps a mark that no table expects.
inline std::string withoutPlace(const std::string& message) {
    if (!message.starts_with(kRefused)) return message;
    static const std::regex place(
        R"(^(.*?) for the [a-z0-9 ]+ at offset [0-9]+( \(entry ".*"(\.\.\.)?\))?$)");
    std::smatch m;
    return std::regex_match(message, m, place) ? m[1].str() : message + " (said no place)";
}

// The size found, "none", or the code and message of the refusal, its place left out.
inline std::string outcome(const std::filesystem::path& file, pelkit::ArchiveFormat format) {
    try {
        const auto size = pelkit::listing::read(pelsupport::fileUrl(file), format, {}).bytes;
        return size ? std::to_string(*size) : "none";
    } catch (const pelkit::PelError& e) {
        return std::string(pelkit::rawValue(e.code())) + " " + withoutPlace(e.message());
    }
}

// What a real unpacker (`tar`, `bsdtar`) leaves, whatever its exit status: the apparent sizes of
// its regular files.
inline std::int64_t unpackedBy(const std::string& tool, const std::filesystem::path& archive,
                               const std::filesystem::path& into) {
    std::filesystem::remove_all(into);
    std::filesystem::create_directories(into);
    try {
        pelsupport::runRealTool(
            {*pelsupport::FakeTools::realTool(tool), "-xf", archive.string(), "-C", into.string()});
    } catch (const std::runtime_error&) {
        // A failing unpacker may have written part of the archive: that part is what counts.
    }
    const std::int64_t total = pelsupport::regularFileBytes(into);
    std::filesystem::remove_all(into);
    return total;
}

// What a real unpacker leaves when run as `unpack` (its arguments to unpack into `into`), whatever
// its exit status: the apparent sizes of its regular files, each file (not each name of a file
// with hard links) once, and what everything it made takes on the volume (blocks of files,
// folders and links, attributes kept outside a file's own record included), each once.
struct Left {
    std::int64_t bytes = 0;
    std::int64_t occupied = 0;
};

inline Left leftBy(const std::vector<std::string>& unpack, const std::filesystem::path& into) {
    std::filesystem::remove_all(into);
    std::filesystem::create_directories(into);
    try {
        pelsupport::runRealTool(unpack);
    } catch (const std::runtime_error&) {
        // A failing unpacker may have written part of the archive: that part is what counts.
    }
    Left left;
    std::set<std::pair<dev_t, ino_t>> seen;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(into, ec), end; !ec && it != end;
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) continue;
        left.occupied += static_cast<std::int64_t>(st.st_blocks) * 512;
        if (S_ISREG(st.st_mode)) left.bytes += static_cast<std::int64_t>(st.st_size);
    }
    std::filesystem::remove_all(into);
    return left;
}

// A listing with what it reports of itself besides its count. A refused listing reports only what
// it decompressed, as it told its onDecompressed hook.
struct Reported {
    std::string outcome; // as `outcome` gives it, a refusal's place left out
    std::int64_t entries = 0;
    std::int64_t onDisk = 0;
    std::int64_t occupies = 0;
    std::int64_t decompressed = 0;
};

inline Reported reported(const std::filesystem::path& file, pelkit::ArchiveFormat format,
                         std::optional<std::int64_t> room, std::int64_t blockSize = 4096,
                         platform::NameFolding folding = platform::NameFolding::none) {
    Reported r;
    pelkit::listing::Bounds bounds;
    bounds.room = room;
    bounds.blockSize = blockSize;
    bounds.folding = folding;
    bounds.onDecompressed = [&r](std::int64_t total) { r.decompressed = total; };
    try {
        const pelkit::listing::Result listed =
            pelkit::listing::read(pelsupport::fileUrl(file), format, bounds);
        r.outcome = listed.bytes ? std::to_string(*listed.bytes) : "none";
        r.entries = listed.entries;
        r.onDisk = listed.onDisk;
        r.occupies = listed.occupies();
        r.decompressed = listed.decompressed;
    } catch (const pelkit::PelError& e) {
        r.outcome = std::string(pelkit::rawValue(e.code())) + " " + withoutPlace(e.message());
    }
    return r;
}

// What the listing expects the file's contents to occupy on a volume of 4 KiB blocks with `room`
// free, as the extraction's pre-flight reads it: an image's own declared size.
inline std::int64_t onDisk(const std::filesystem::path& file, std::optional<std::int64_t> room = {}) {
    pelkit::listing::Bounds bounds{};
    bounds.room = room;
    const pelkit::listing::Result listed = pelkit::listing::read(
        pelsupport::fileUrl(file), pelkit::detectArchiveFormat(pelsupport::fileUrl(file)), bounds);
    return listed.occupies();
}

// The whole message of the listing's refusal of the file, its place included, the format found as
// the extraction finds it; empty when the listing reads it.
inline std::string refusal(const std::filesystem::path& file) {
    try {
        pelkit::listing::read(pelsupport::fileUrl(file),
                              pelkit::detectArchiveFormat(pelsupport::fileUrl(file)), {});
        return {};
    } catch (const pelkit::PelError& e) {
        return e.message();
    }
}

inline std::string unreadable(const std::string& reason) {
    return "UNS_ARCHIVE_FORMAT " + std::string(kRefused) + reason;
}

// Whether an outcome is a refusal of the listing, whatever its reason.
inline bool isUnreadable(const std::string& outcome) {
    return outcome.starts_with(unreadable(""));
}

} // namespace listingoutcome
