// What a compressed tar unpacks to: the file sizes its headers give, as the unpacker reads them
// (an extended header's size first, sparse files at their real size). The listing must be one
// that both tar implementations read as this reader does: damaged compressed data, a header that
// fails its checksum, a number or record that does not parse, or an entry whose contents one of
// them skips and the other unpacks makes it unreadable, since an unpacker that reads past such a
// point could unpack what this reader never saw.

#include "PelKit/Update/Archive/Decompressor.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace pelkit::expanded {

namespace {

constexpr std::size_t kBlock = 512;
// A tar's extended header holds a few records (extended attributes among them); a long name is a
// path.
constexpr std::int64_t kMaxExtendedHeader = 64 << 20;

// Where a header keeps its fields.
struct Field {
    std::size_t at;
    std::size_t length;
};
namespace field {
constexpr Field name{0, 100};
constexpr Field mode{100, 8};
constexpr Field uid{108, 8};
constexpr Field gid{116, 8};
constexpr Field size{124, 12};
constexpr Field mtime{136, 12};
constexpr Field checksum{148, 8};
constexpr std::size_t type = 156;
constexpr Field magic{257, 8};    // with the version
constexpr Field prefix{345, 155}; // POSIX headers only
// Old GNU sparse files: the first pieces of the map, whether extension blocks follow, the real size.
constexpr Field sparseMap{386, 4 * 24};
constexpr std::size_t sparseExtended = 482;
constexpr Field realSize{483, 12};
// An extension block of an old GNU sparse map.
constexpr Field extensionMap{0, 21 * 24};
constexpr std::size_t extensionExtended = 504;
// One piece of such a map: an offset and a length.
constexpr std::size_t kPiece = 24;
constexpr Field pieceOffset{0, 12};
constexpr Field pieceLength{12, 12};
} // namespace field

std::string_view at(std::string_view header, Field f) {
    return header.substr(f.at, f.length);
}

enum class Fill { full, ended };

// Fills `into` whole; `ended` at the end of the stream (also after a short last piece). Damaged
// compressed data anywhere makes the listing unreadable, never a count of what came before it.
Fill readFull(CompressedFile& in, char* into, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        auto r = in.read(into + got, n - got);
        if (!r) unreadable("damaged compressed data");
        if (*r == 0) return Fill::ended;
        got += *r;
    }
    return Fill::full;
}

// A header's numeric field: octal digits after leading blanks, then only blanks and NULs (a field
// of blanks or NULs alone is 0), or base-256 when the first byte's high bit is set. A negative
// base-256 number (a time before 1970, an id) is read as 0 where `negativeAllowed`.
std::optional<std::int64_t> headerNumber(std::string_view field, bool negativeAllowed = false) {
    if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
        if ((static_cast<unsigned char>(field[0]) & 0x40) != 0) {
            if (!negativeAllowed) return std::nullopt;
            return 0;
        }
        std::uint64_t v = static_cast<unsigned char>(field[0]) & 0x3F;
        for (std::size_t i = 1; i < field.size(); ++i) {
            if (v > (std::numeric_limits<std::uint64_t>::max() >> 8)) return kMaxSize;
            v = (v << 8) | static_cast<unsigned char>(field[i]);
        }
        return clampToSize(v);
    }
    std::size_t i = 0;
    while (i < field.size() && field[i] == ' ')
        ++i;
    std::uint64_t v = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (v > (std::numeric_limits<std::uint64_t>::max() >> 3)) return kMaxSize;
        v = (v << 3) | static_cast<std::uint64_t>(field[i] - '0');
    }
    for (; i < field.size(); ++i) {
        if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
    }
    return clampToSize(v);
}

// Every numeric field but the size (read on its own) reads as a number. A header whose fields do not is one
// an unpacker that recognises many formats may take for another archive's header (a cpio header in its name).
bool numbersRead(std::string_view header) {
    return headerNumber(at(header, field::mode)) && headerNumber(at(header, field::uid), true) &&
           headerNumber(at(header, field::gid), true) && headerNumber(at(header, field::mtime), true);
}

// The checksum field holds octal digits, blanks and NULs only; the sum of the header's bytes,
// the field read as blanks, matches it taken as unsigned bytes or, as old writers took them,
// signed ones. Both tar implementations accept either.
bool checksumMatches(std::string_view header) {
    const std::string_view recordedField = at(header, field::checksum);
    for (char c : recordedField) {
        if (c != ' ' && c != '\0' && (c < '0' || c > '7')) return false;
    }
    std::size_t i = 0;
    while (i < recordedField.size() && recordedField[i] == ' ')
        ++i;
    std::int64_t recorded = 0;
    for (; i < recordedField.size() && recordedField[i] >= '0' && recordedField[i] <= '7'; ++i)
        recorded = recorded * 8 + (recordedField[i] - '0');
    std::int64_t unsignedSum = 0;
    std::int64_t signedSum = 0;
    for (std::size_t b = 0; b < kBlock; ++b) {
        const bool inField = b >= field::checksum.at && b < field::checksum.at + field::checksum.length;
        const char c = inField ? ' ' : header[b];
        unsignedSum += static_cast<unsigned char>(c);
        signedSum += static_cast<signed char>(c);
    }
    return recorded == unsignedSum || recorded == signedSum;
}

constexpr char kPosixMagic[8] = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};
constexpr char kGnuMagic[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', '\0'};

bool posixMagic(std::string_view header) {
    return at(header, field::magic) == std::string_view(kPosixMagic, 8);
}

std::string_view untilNul(std::string_view bytes) {
    return bytes.substr(0, bytes.find('\0'));
}

bool holdsControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return (c >= 0 && c < 0x20) || c == 0x7F; });
}

// The signatures of the compressions the Mac's unpacker decodes inside a stream, whatever layer of
// compression came before: bytes that begin with one are decompressed again, and what that gives
// is unpacked in place of the tar this reader counted.
constexpr std::string_view kCompressions[] = {
    std::string_view("\x1f\x8b", 2), // gzip
    std::string_view("\x1f\x9d", 2), // compress
    "BZh",                           // bzip2
    std::string_view("\xfd"
                     "7zXZ\0",
                     6),                     // xz
    std::string_view("\x5d\0\0", 3),         // lzma
    "LZIP",                                  // lzip
    std::string_view("\x04\x22\x4d\x18", 4), // lz4
    std::string_view("\x02\x21\x4c\x18", 4), // lz4, legacy frames
    std::string_view("\x28\xb5\x2f\xfd", 4), // zstd
    std::string_view("\x89LZO", 4),          // lzop
    "LRZI",                                  // lrzip
    "GRZipII",                               // grzip
    "begin ",                                // uuencode
    "begin-base64 ",                         // uuencode, base64
    std::string_view("\xed\xab\xee\xdb", 4), // rpm
};

// The Mac's unpacker does not take a stream for a tar by its magic alone: every decompressor and
// format reader bids on its first bytes, and the highest bid wins. A tar header bids high only
// with its magic, and the first bytes are its name. So the first header carries a POSIX or GNU
// magic, and its name is text up to its NUL, NULs after it, beginning no compression's signature.
// A header without magic (the oldest format, a bare volume label) is outbid by formats that
// cannot all be listed, and no release is written that way.
void checkFirstHeader(std::string_view header) {
    if (!posixMagic(header) && at(header, field::magic) != std::string_view(kGnuMagic, 8))
        unreadable("the first header has no tar magic");
    const std::string_view nameField = at(header, field::name);
    const std::string_view name = untilNul(nameField);
    if (name.empty() || holdsControlCharacter(name) ||
        nameField.find_first_not_of('\0', name.size()) != std::string_view::npos)
        unreadable("the first header's name is not text padded with NULs");
    for (std::string_view signature : kCompressions) {
        if (nameField.starts_with(signature)) unreadable("the first header's name begins as compressed data");
    }
}

// The header's own path: a POSIX header's prefix, a "/", then its name.
std::string headerPath(std::string_view header) {
    const std::string_view name = untilNul(at(header, field::name));
    if (!posixMagic(header)) return std::string(name);
    const std::string_view prefix = untilNul(at(header, field::prefix));
    return prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
}

// A decimal number of an extended header or a sparse map, saturating.
std::int64_t decimal(std::string_view digits, std::string_view what) {
    if (digits.empty()) unreadable(what);
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') unreadable(what);
        v = v > static_cast<std::uint64_t>(kMaxSize) / 10 ? static_cast<std::uint64_t>(kMaxSize)
                                                          : v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return clampToSize(v);
}

constexpr std::string_view kBadNumber = "an extended header's number cannot be read";
constexpr std::string_view kBadRecord = "an extended header cannot be read";
constexpr std::string_view kBadMap = "a sparse file's map cannot be read";

std::int64_t paddedToBlock(std::int64_t size) {
    const std::int64_t rest = size % static_cast<std::int64_t>(kBlock);
    return rest == 0 ? size : saturatingAdd(size, static_cast<std::int64_t>(kBlock) - rest);
}

// The largest end of the offset and length pairs of an old sparse file's map. A piece whose length
// begins with a NUL ends the map for one tar implementation, which then reads no extension block
// even when `extended` says one follows; the other reads it. Such a map is read two ways.
std::int64_t pieceEnds(std::string_view pieces, bool extended) {
    std::int64_t end = 0;
    for (std::size_t p = 0; p + field::kPiece <= pieces.size(); p += field::kPiece) {
        const std::string_view piece = pieces.substr(p, field::kPiece);
        if (extended && at(piece, field::pieceLength)[0] == '\0')
            unreadable("a sparse file's map ends before the blocks it says follow");
        const auto offset = headerNumber(at(piece, field::pieceOffset));
        const auto length = headerNumber(at(piece, field::pieceLength));
        if (!offset || !length) unreadable(kBadMap);
        end = std::max(end, saturatingAdd(*offset, *length));
    }
    return end;
}

class TarReader {
public:
    TarReader(CompressedFile& in, const Bounds& bounds)
        : in_(in), bounds_(bounds), stays_(bounds), sink_(kPiece) {}

    std::int64_t expandedSize() {
        std::string header(kBlock, '\0');
        for (bool first = true;; first = false) {
            checkStop(bounds_);
            if (readFull(in_, header.data(), kBlock) != Fill::full) {
                if (first) unreadable("no tar header");
                return total_; // the unpacker stops here too
            }
            if (header.find_first_not_of('\0') == std::string::npos) { // the end of the archive
                if (first) unreadable("no tar header");
                return total_;
            }
            if (!checksumMatches(header)) unreadable(first ? "not a tar archive" : "a damaged tar header");
            if (first) checkFirstHeader(header);
            if (!numbersRead(header)) unreadable("a tar header's number cannot be read");
            const auto size = headerNumber(at(header, field::size));
            if (!size) unreadable("a tar header's size cannot be read");
            if (!(isMetadata(header[field::type]) ? metadataEntry(header, *size) : fileEntry(header, *size)))
                return total_;
        }
    }

    std::int64_t total() const { return total_; }

private:
    // What an extended header and a long name say about the entry that follows them.
    struct Pending {
        bool extended = false;
        bool longName = false;
        std::optional<std::int64_t> size;
        std::optional<std::string> path;
        // The largest of a sparse file's sizes and the ends of its map's pieces.
        std::int64_t sparseEnd = 0;
        std::int64_t sparseOffset = 0;
        bool mapInData = false;
    };

    static bool isMetadata(char type) {
        return type == 'x' || type == 'X' || type == 'g' || type == 'L' || type == 'K';
    }

    // A header that says something of the entry that follows it. False when the stream ends
    // before its data, which ends the listing.
    bool metadataEntry(std::string_view header, std::int64_t size) {
        switch (header[field::type]) {
        case 'x':
        case 'X': // extended header; "X" is the older letter both implementations still read
            if (pending_.extended) unreadable("two extended headers for one entry");
            pending_.extended = true;
            return records(size, false);
        case 'g':
            return records(size, true);
        case 'L': {
            if (pending_.longName) unreadable("two long names for one entry");
            pending_.longName = true;
            auto name = metaData(size);
            if (!name) return false;
            if (!pending_.path) pending_.path = std::string(untilNul(*name));
            return true;
        }
        default: // 'K', a long link name: read as a long name is, bounded as it is
            return metaData(size).has_value();
        }
    }

    // A file, folder, link or device and its data. False when the stream ends before them or the
    // count passes the room, which ends the listing.
    bool fileEntry(std::string_view header, std::int64_t fieldSize) {
        const char type = header[field::type];
        const Pending pending = std::exchange(pending_, Pending{});
        const std::int64_t size = pending.size.value_or(fieldSize);
        std::int64_t unpacked = std::max(size, pending.sparseEnd);
        const std::string path = pending.path.value_or(headerPath(header));
        const bool namesFolder = !path.empty() && path.back() == '/';
        switch (type) {
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6': // links, devices, folders and fifos: one implementation skips their contents,
                  // the other may take the blocks that follow for the next header
            if (size != 0) unreadable("a link, folder or device with contents");
            if (type == '5')
                stays_.folder(path);
            else
                stays_.file(path, 0);
            return true;
        case 'V': // a volume label: one implementation takes its contents for the next header
            if (size != 0) unreadable("a volume label with contents");
            return true;
        case 'S': { // old sparse file: its real size and the first pieces of its map in the header
            const auto real = headerNumber(at(header, field::realSize));
            if (!real) unreadable(kBadMap);
            const bool extended = header[field::sparseExtended] != '\0';
            unpacked = std::max({unpacked, *real, pieceEnds(at(header, field::sparseMap), extended)});
            if (extended) {
                const auto more = sparseExtensions();
                if (!more) return false;
                unpacked = std::max(unpacked, *more);
            }
            break;
        }
        default:
            break;
        }
        if (type == 'D') {
            // A folder and the listing of its names: the tools make the folder, and the listing
            // is metadata, decompressed as work and counted as no file.
            stays_.folder(path);
            return skip(paddedToBlock(size));
        }
        // A "regular" entry named as a folder is unpacked as a folder, its contents skipped by one
        // implementation only.
        if (namesFolder && size != 0) unreadable("a folder with contents");
        // A map in the data is read only while the count so far leaves room for the entry.
        std::optional<std::pair<std::int64_t, std::int64_t>> map;
        if (pending.mapInData && !pastRoom(bounds_, saturatingAdd(total_, unpacked))) {
            map = dataMap(size);
            if (map) unpacked = std::max(unpacked, map->second);
        }
        if (addPastRoom(path, unpacked) || (pending.mapInData && !map)) return false;
        return skip(paddedToBlock(size) - (map ? map->first : 0));
    }

    // Adds what stays of a file to the count: a path met before grows it only by what its new copy
    // adds. True once the count is past the room, before the entry's data is decompressed.
    bool addPastRoom(std::string_view path, std::int64_t unpacked) {
        total_ = saturatingAdd(total_, stays_.file(path, unpacked));
        return pastRoom(bounds_, total_);
    }

    // The blocks of an old sparse file's map that follow its header, each saying whether
    // another follows: the largest end of their pieces, or nothing when the stream ends first.
    std::optional<std::int64_t> sparseExtensions() {
        std::string block(kBlock, '\0');
        std::int64_t end = 0;
        bool extended = true;
        while (extended) {
            checkStop(bounds_);
            if (readFull(in_, block.data(), kBlock) != Fill::full) return std::nullopt;
            extended = block[field::extensionExtended] != '\0';
            end = std::max(end, pieceEnds(at(block, field::extensionMap), extended));
        }
        return end;
    }

    // The map at the start of a sparse file's data: a count, then an offset and a length per
    // piece, each a decimal line, padded to whole blocks. The bytes it takes and the largest end
    // of its pieces; nothing when the stream ends first.
    std::optional<std::pair<std::int64_t, std::int64_t>> dataMap(std::int64_t dataSize) {
        std::string block(kBlock, '\0');
        std::int64_t used = 0;
        std::int64_t wanted = -1; // the numbers after the count
        std::int64_t seen = 0;
        std::int64_t offset = 0;
        std::int64_t end = 0;
        std::string digits;
        for (;;) {
            if (used >= paddedToBlock(dataSize)) unreadable(kBadMap);
            if (readFull(in_, block.data(), kBlock) != Fill::full) return std::nullopt;
            used += static_cast<std::int64_t>(kBlock);
            for (char c : block) {
                if (wanted >= 0 && seen == wanted) break; // the padding after the map
                if (c != '\n') {
                    if (digits.size() > 20) unreadable(kBadMap);
                    digits += c;
                    continue;
                }
                const std::int64_t v = decimal(digits, kBadMap);
                digits.clear();
                if (wanted < 0)
                    wanted = saturatingAdd(v, v);
                else if (seen++ % 2 == 0)
                    offset = v;
                else
                    end = std::max(end, saturatingAdd(offset, v));
            }
            if (wanted >= 0 && seen == wanted) return std::pair{used, end};
        }
    }

    // The data of an extended header or long name, kept whole; nothing when the stream ends first.
    std::optional<std::string> metaData(std::int64_t size) {
        if (size > kMaxExtendedHeader) {
            // Records this large are no archive an application ships; taken as declaring the most.
            total_ = kMaxSize;
            return std::nullopt;
        }
        std::string data(static_cast<std::size_t>(paddedToBlock(size)), '\0');
        if (readFull(in_, data.data(), data.size()) != Fill::full) return std::nullopt;
        data.resize(static_cast<std::size_t>(size));
        return data;
    }

    // An extended header's "<length> <key>=<value>\n" records. A global header that sets sizes is
    // read differently by the two implementations.
    bool records(std::int64_t size, bool global) {
        auto data = metaData(size);
        if (!data) return false;
        std::string_view rest = *data;
        while (!rest.empty()) {
            const std::size_t space = rest.find(' ');
            if (space == 0 || space == std::string_view::npos || space > 19) unreadable(kBadRecord);
            std::size_t length = 0;
            for (char c : rest.substr(0, space)) {
                if (c < '0' || c > '9') unreadable(kBadRecord);
                length = length * 10 + static_cast<std::size_t>(c - '0');
            }
            if (length <= space + 1 || length > rest.size() || rest[length - 1] != '\n')
                unreadable(kBadRecord);
            const std::string_view record = rest.substr(space + 1, length - space - 2);
            const std::size_t equals = record.find('=');
            if (equals == std::string_view::npos) unreadable(kBadRecord);
            const std::string_view key = record.substr(0, equals);
            const std::string_view value = record.substr(equals + 1);
            if (global) {
                if (key == "size" || key.starts_with("GNU.sparse.") || key == "SCHILY.realsize")
                    unreadable("a global header that sets sizes");
            } else if (key == "size") {
                pending_.size = decimal(value, kBadNumber);
            } else if (key == "path") {
                pending_.path = std::string(value);
            } else {
                sparseRecord(key, value);
            }
            rest.remove_prefix(length);
        }
        return true;
    }

    // A sparse file's sizes and map, in each form an extended header gives them. A copy that
    // keeps no holes writes the largest of them.
    void sparseRecord(std::string_view key, std::string_view value) {
        std::int64_t& end = pending_.sparseEnd;
        if (key == "GNU.sparse.realsize" || key == "GNU.sparse.size" || key == "SCHILY.realsize") {
            end = std::max(end, decimal(value, kBadNumber));
        } else if (key == "GNU.sparse.offset") {
            pending_.sparseOffset = decimal(value, kBadMap);
            end = std::max(end, pending_.sparseOffset);
        } else if (key == "GNU.sparse.numbytes") {
            end = std::max(end, saturatingAdd(pending_.sparseOffset, decimal(value, kBadMap)));
        } else if (key == "GNU.sparse.map") {
            std::vector<std::int64_t> numbers;
            for (std::string_view rest = value; !rest.empty();) {
                const std::size_t comma = rest.find(',');
                numbers.push_back(decimal(rest.substr(0, comma), kBadMap));
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
                if (rest.empty()) unreadable(kBadMap);
            }
            if (numbers.size() % 2 != 0) unreadable(kBadMap);
            for (std::size_t i = 0; i < numbers.size(); i += 2)
                end = std::max(end, saturatingAdd(numbers[i], numbers[i + 1]));
        } else if (key == "GNU.sparse.major") {
            if (value != "0" && value != "1") unreadable("an unknown sparse format");
            pending_.mapInData = value == "1";
        } else if (key == "GNU.sparse.minor") {
            if (value != "0" && value != "1") unreadable("an unknown sparse format");
        }
    }

    bool skip(std::int64_t bytes) {
        while (bytes > 0) {
            const std::size_t piece = static_cast<std::size_t>(
                std::min<std::int64_t>(bytes, static_cast<std::int64_t>(sink_.size())));
            if (readFull(in_, sink_.data(), piece) != Fill::full) return false;
            bytes -= static_cast<std::int64_t>(piece);
        }
        return true;
    }

    CompressedFile& in_;
    const Bounds& bounds_;
    WhatStays stays_;
    std::vector<char> sink_;
    Pending pending_;
    std::int64_t total_ = 0;
};

} // namespace

std::int64_t tarExpandedSize(const File& file, Compression compression, const Bounds& bounds) {
    // Named .tar.gz or .tbz, any content is unpacked: an xz or zstd tar, or a plain one.
    const std::string_view magic = compression == Compression::gzip ? std::string_view("\x1f\x8b") : "BZh";
    if (file.readAt(0, magic.size()) != std::optional<std::string>(magic))
        unreadable(compression == Compression::gzip ? "not gzip data" : "not bzip2 data");
    Work work(bounds, file.size().value_or(0));
    CompressedFile in(file, compression, work, bounds);
    TarReader reader(in, bounds);
    try {
        return reader.expandedSize();
    } catch (const PastRoom& past) {
        // However few bytes its headers declare, the archive's stream does not fit.
        return std::max(reader.total(), past.decompressed);
    }
}

} // namespace pelkit::expanded
