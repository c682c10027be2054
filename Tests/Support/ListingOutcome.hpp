#pragma once

// What the listing makes of one file, as a text a table of cases can compare.

#include "PelKit/Core/Models.hpp"
#include "PelKit/Update/Archive/ArchiveFormat.hpp"
#include "PelKit/Update/Archive/ListingInternal.hpp"

#include "Support/ArchiveBuilder.hpp"
#include "Support/FakeTools.hpp"
#include "Support/TempDir.hpp"

#include <bzlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace listingoutcome {

// The size found, "none", or the code and message of the refusal.
inline std::string outcome(const std::filesystem::path& file, pelkit::ArchiveFormat format) {
    try {
        const auto size = pelkit::listing::read(pelsupport::fileUrl(file), format, {}).bytes;
        return size ? std::to_string(*size) : "none";
    } catch (const pelkit::PelError& e) {
        return std::string(pelkit::rawValue(e.code())) + " " + e.message();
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
    std::string outcome; // as `outcome` gives it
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
        r.outcome = std::string(pelkit::rawValue(e.code())) + " " + e.message();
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

inline std::string unreadable(const std::string& reason) {
    return "UNS_ARCHIVE_FORMAT cannot read the archive's listing: " + reason;
}

// Whether an outcome is a refusal of the listing, whatever its reason.
inline std::string zeros(std::int64_t n) {
    return std::string(static_cast<std::size_t>(n), '\0');
}

// The two zero blocks that end a tar.
inline std::string endBlocks() {
    return zeros(1024);
}

inline bool isUnreadable(const std::string& outcome) {
    return outcome.starts_with(unreadable(""));
}

// One gzip member of `data`, made in memory at `level` (1 for data that does not compress).
inline std::string gzipMemberAt(const std::string& data, int level) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::string gzipMember(const std::string& data) {
    return gzipMemberAt(data, 9);
}

// One bzip2 stream of `data`, made in memory.
inline std::string bzip2Stream(const std::string& data) {
    std::string out(data.size() + data.size() / 100 + 600, '\0');
    auto length = static_cast<unsigned>(out.size());
    BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                             static_cast<unsigned>(data.size()), 9, 0, 0);
    out.resize(length);
    return out;
}

// A tar header with fields set by hand, its checksum made right again.
inline std::string withFields(std::string header,
                              const std::vector<std::pair<std::size_t, std::string>>& fields) {
    for (const auto& [at, bytes] : fields)
        header.replace(at, bytes.size(), bytes);
    pelsupport::setTarChecksum(header);
    return header;
}

// A size field in base 256, as writers put sizes past the octal field's reach.
inline std::string base256(std::int64_t size) {
    std::string field(12, '\0');
    field[0] = static_cast<char>(0x80);
    for (int b = 0; b < 8; ++b)
        field[static_cast<std::size_t>(4 + b)] = static_cast<char>((size >> (8 * (7 - b))) & 0xFF);
    return field;
}

using Pack = std::string (*)(const std::string&);

// `data` written as the same compressed piece `times` over: GiBs in a few KB.
inline std::string repeated(Pack pack, const std::string& data, std::int64_t times) {
    const std::string piece = pack(data);
    std::string out;
    out.reserve(piece.size() * static_cast<std::size_t>(times));
    for (std::int64_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// An old sparse header whose map goes on in extension blocks: its pieces all empty of data but
// none of them the empty piece that ends a map, its extended flag set.
inline std::string oldSparseHeader(const std::string& name) {
    std::string pieces;
    for (int i = 0; i < 4; ++i)
        pieces += pelsupport::tarOctal(0, 12) + pelsupport::tarOctal(0, 12);
    return withFields(pelsupport::tarHeader(name, pelsupport::tarOctal(0, 12), 'S'),
                      {{257, std::string("ustar  \0", 8)},
                       {386, pieces},
                       {482, std::string(1, '\1')},
                       {483, pelsupport::tarOctal(0, 12)}});
}

// A mebibyte of extension blocks, each saying another follows but the last when `ends`.
inline std::string sparseExtensions(bool ends) {
    std::string block(512, '\0');
    for (int i = 0; i < 21; ++i)
        block.replace(static_cast<std::size_t>(i) * 24, 24,
                      pelsupport::tarOctal(0, 12) + pelsupport::tarOctal(0, 12));
    block[504] = '\1';
    std::string out;
    for (int i = 0; i < 2048; ++i)
        out += block;
    if (ends) out[out.size() - 512 + 504] = '\0';
    return out;
}

} // namespace listingoutcome
