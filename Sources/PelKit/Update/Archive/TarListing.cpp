// What a compressed tar unpacks to: the file sizes its headers give, as the unpacker reads them
// (an extended header's size first, sparse files at their real size). The listing must be one
// that both tar implementations read as this reader does: damaged compressed data, a header that
// fails its checksum, a number or record that does not parse, or an entry whose contents one of
// them skips and the other unpacks makes it unreadable, since an unpacker that reads past such a
// point could unpack what this reader never saw.

#include "PelKit/Update/Archive/Decompressor.hpp"
#include "PelKit/Update/Archive/TarHeader.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace pelkit::listing {

namespace {

using namespace tar;

// The most data of an extended header, a global one or a long name or link name: past it the
// Mac's unpacker refuses the archive at once.
constexpr std::int64_t kMaxSpecialHeader = 1 << 20;
// The longest record of an extended header the Mac's unpacker applies: at a longer one it stops
// applying the header's records and unpacks the entry as its own header gives it.
constexpr std::size_t kMaxRecord = 999'999;

enum class Fill { full, ended, pastRoom };

// Fills `into` whole, `got` saying how far it came; `ended` at the end of the stream (also after a
// short last piece), `pastRoom` once the listing has decompressed past its room. Damaged
// compressed data anywhere makes the listing unreadable, never a count of what came before it.
Fill readFull(CompressedFile& in, char* into, std::size_t n, std::size_t& got) {
    got = 0;
    while (got < n) {
        auto r = in.read(into + got, n - got);
        if (!r && in.pastRoom()) return Fill::pastRoom;
        if (!r) unreadable("damaged compressed data");
        if (*r == 0) return Fill::ended;
        got += *r;
    }
    return Fill::full;
}

// A decimal number of an extended header or a sparse map, saturating.
std::int64_t decimal(std::string_view digits, std::string_view what) {
    if (digits.empty()) unreadable(what);
    std::int64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') unreadable(what);
        v = add_sat(platform::mul_sat(v, 10), c - '0');
    }
    return v;
}

constexpr std::string_view kBadNumber = "an extended header's number cannot be read";
constexpr std::string_view kBadRecord = "an extended header cannot be read";
constexpr std::string_view kBadKey = "an extended header's key cannot be read";
constexpr std::string_view kBadMap = "a sparse file's map cannot be read";

// Where extended headers keep extended attributes: one form with the name and value as they are,
// one with the name percent-encoded and the value in base64, and one tool's security label.
constexpr std::string_view kPlainAttribute = "SCHILY.xattr.";
constexpr std::string_view kEncodedAttribute = "LIBARCHIVE.xattr.";
constexpr std::string_view kSecurityLabel = "RHT.security.selinux";
// Access-control lists ("access", "default", "ace"), which the unpacker running as root restores
// as an attribute of the file, in a binary form: a few bytes of header and 8 bytes an entry on this
// system, 24 on the Mac, where an entry's text may be as short as "g::r,". Three times the text
// bounds it.
constexpr std::string_view kAccessControlList = "SCHILY.acl.";
constexpr std::int64_t kListPerTextByte = 3;

// An attribute's name as the encoded form gives it, "%2E" for ".".
std::string percentDecoded(std::string_view name) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%' && i + 2 < name.size() && hex(name[i + 1]) >= 0 && hex(name[i + 2]) >= 0) {
            out += static_cast<char>(hex(name[i + 1]) * 16 + hex(name[i + 2]));
            i += 2;
        } else {
            out += name[i];
        }
    }
    return out;
}

std::int64_t paddedToBlock(std::int64_t size) {
    const std::int64_t rest = size % static_cast<std::int64_t>(kBlock);
    return rest == 0 ? size : add_sat(size, static_cast<std::int64_t>(kBlock) - rest);
}

// The largest end of the offset and length pairs of an old sparse file's map. A piece whose length
// begins with a NUL ends the map for one tar implementation, which then reads no extension block
// even when `extended` says one follows; the other reads it. Such a map is read two ways.
std::int64_t pieceEnds(std::string_view pieces, bool extended) {
    std::int64_t end = 0;
    for (std::size_t p = 0; p + field::kSparsePiece <= pieces.size(); p += field::kSparsePiece) {
        const std::string_view piece = pieces.substr(p, field::kSparsePiece);
        if (extended && at(piece, field::pieceLength)[0] == '\0')
            unreadable("a sparse file's map ends before the blocks it says follow");
        const auto offset = headerNumber(at(piece, field::pieceOffset));
        const auto length = headerNumber(at(piece, field::pieceLength));
        if (!offset || !length) unreadable(kBadMap);
        end = std::max(end, add_sat(*offset, *length));
    }
    return end;
}

class TarReader {
public:
    TarReader(CompressedFile& in, const Bounds& bounds, Whereabouts& where)
        : in_(in), bounds_(bounds), where_(where), stays_(bounds), sink_(kPiece) {}

    // The count: ends early at the end of the stream, past the room, or at the end of the archive.
    std::int64_t list() {
        std::string header(kBlock, '\0');
        for (bool first = true;; first = false) {
            checkStop(bounds_);
            // An entry's refusals name its first header: the one a maintainer looks at first.
            if (!anyPending() && !pending_.longLink) where_.at("tar header", offset_);
            const Fill filled = fill(header.data(), kBlock);
            if (filled == Fill::pastRoom) return total_;
            if (filled != Fill::full) {
                if (first) unreadable("no tar header");
                return total_; // the unpacker stops here too
            }
            if (header.find_first_not_of('\0') == std::string::npos) { // the end of the archive
                if (first) unreadable("no tar header");
                return total_;
            }
            if (!checksumMatches(header)) unreadable(first ? "not a tar archive" : "a damaged tar header");
            const Kind kind = kindOf(header[field::type]);
            // A damaged header's name is no name; an extended header's or a long name's own is one
            // only until the name it gives is read.
            if (!isMetadata(kind))
                where_.named(knownPath(pending_, header));
            else if (!where_.isNamed())
                where_.named(headerPath(header));
            if (!numbersRead(header)) unreadable("a tar header's number cannot be read");
            const auto size = headerNumber(at(header, field::size));
            if (!size) unreadable("a tar header's size cannot be read");
            if (first)
                bareLabel_ = checkFirstHeader(header);
            else
                checkMagic(header);
            if (kind == Kind::refused) unreadable("an access-control-list header");
            if (!(isMetadata(kind) ? metadataEntry(kind, *size) : fileEntry(header, kind, *size)))
                return total_;
        }
    }

    const WhatStays& stays() const { return stays_; }

private:
    // What an extended header and a long name say about the entry that follows them.
    struct Pending {
        bool extended = false;
        std::optional<std::int64_t> size;
        std::optional<std::string> path;
        std::optional<std::string> sparseName;
        std::optional<std::string> longName;
        std::optional<std::string> linkPath;
        std::optional<std::string> longLink;
        // The extended attributes the entry sets: each name and the bytes of its value.
        std::map<std::string, std::int64_t, std::less<>> attributes;
        // The largest of a sparse file's sizes and the ends of its map's pieces.
        std::int64_t sparseEnd = 0;
        std::int64_t sparseOffset = 0;
        bool mapInData = false;
    };

    static bool isMetadata(Kind kind) {
        return kind == Kind::extended || kind == Kind::global || kind == Kind::longName ||
               kind == Kind::longLink;
    }

    bool anyPending() const { return pending_.extended || pending_.longName; }

    // A header that says something of the entry that follows it. False when the stream ends
    // before its data, which ends the listing.
    bool metadataEntry(Kind kind, std::int64_t size) {
        if (size > kMaxSpecialHeader) unreadable("an extended header or long name of more than 1 MiB");
        switch (kind) {
        case Kind::extended:
            if (pending_.extended) unreadable("two extended headers for one entry");
            pending_.extended = true;
            return records(size, false);
        case Kind::global:
            return records(size, true);
        case Kind::longName: {
            if (pending_.longName) unreadable("two long names for one entry");
            auto name = metaData(size);
            if (!name) return false;
            pending_.longName = std::string(untilNul(*name));
            where_.named(*pending_.longName);
            return true;
        }
        default: { // a long link name: read as a long name is, bounded as it is
            if (pending_.longLink) unreadable("two long link names for one entry");
            auto name = metaData(size);
            if (!name) return false;
            pending_.longLink = std::string(untilNul(*name));
            return true;
        }
        }
    }

    // What an entry's extended attributes hold, names and values.
    static std::int64_t attributeBytes(const Pending& pending) {
        std::int64_t bytes = 0;
        for (const auto& [name, value] : pending.attributes)
            bytes = add_sat(bytes, add_sat(static_cast<std::int64_t>(name.size()), value));
        return bytes;
    }

    // A hard link's target as each unpacker may read it: an extended header's, a long link name,
    // or the header's own. Each is held: the link keeps whichever copy it names.
    void hardLink(const Pending& pending, std::string_view header, const std::string& path) {
        stays_.hardLink(path, untilNul(at(header, field::linkName)));
        if (pending.longLink) stays_.hardLink(path, *pending.longLink);
        if (pending.linkPath) stays_.hardLink(path, *pending.linkPath);
    }

    // The entry's path: an extended header's sparse name before its path (both unpackers read it
    // so), a long name, or the header's own. An unpacker takes the long name or the extended
    // header's name by the order they come in, the other the extended header's always: where
    // they differ, the entry has two names.
    static std::string entryPath(const Pending& pending, std::string_view header) {
        const std::optional<std::string>& extendedName = extendedNameOf(pending);
        if (pending.longName && extendedName && *pending.longName != *extendedName)
            unreadable("a long name and an extended header name the entry differently");
        return knownPath(pending, header);
    }

    static const std::optional<std::string>& extendedNameOf(const Pending& pending) {
        return pending.sparseName ? pending.sparseName : pending.path;
    }

    // The entry's path as the extended header's name would have it, without asking whether the
    // long name agrees.
    static std::string knownPath(const Pending& pending, std::string_view header) {
        if (const auto& extendedName = extendedNameOf(pending)) return *extendedName;
        if (pending.longName) return *pending.longName;
        return headerPath(header);
    }

    // A file, folder, link or device and its data. False when the stream ends before them or the
    // count passes the room, which ends the listing.
    bool fileEntry(std::string_view header, Kind kind, std::int64_t fieldSize) {
        // One unpacker gives what comes before a label to the label, the other to the entry after it.
        if (kind == Kind::label && anyPending())
            unreadable("an extended header or long name before a volume label");
        const Pending pending = std::exchange(pending_, Pending{});
        const std::int64_t size = pending.size.value_or(fieldSize);
        std::int64_t unpacked = std::max(size, pending.sparseEnd);
        const std::string path = entryPath(pending, header);
        const bool namesFolder = !path.empty() && path.back() == '/';
        if (kind != Kind::label) stays_.attributes(attributeBytes(pending));
        switch (kind) {
        case Kind::hardLink:
        case Kind::symbolicLink:
        case Kind::device:
        case Kind::folder: // one implementation skips their contents, the other may take the blocks
                           // that follow for the next header
            if (size != 0) unreadable("a link, folder or device with contents");
            if (kind == Kind::folder)
                stays_.folder(path);
            else if (kind == Kind::symbolicLink)
                stays_.symbolicLink(path);
            else if (kind == Kind::hardLink)
                hardLink(pending, header, path);
            else
                stays_.file(path, 0);
            return true;
        case Kind::label: // one implementation takes its contents for the next header
            if (size != 0) unreadable("a volume label with contents");
            return true;
        case Kind::oldSparse: { // its real size and the first pieces of its map in the header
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
        if (kind == Kind::folderListing) {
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
        if (pending.mapInData && !pastRoom(bounds_, add_sat(total_, unpacked))) {
            map = dataMap(size);
            if (!map && in_.pastRoom()) return false;
            if (map) unpacked = std::max(unpacked, map->second);
        }
        count(path, unpacked);
        // Past the room the listing ends here, before the entry's data is decompressed.
        if (pastRoom(bounds_, total_) || (pending.mapInData && !map)) return false;
        return skip(paddedToBlock(size) - (map ? map->first : 0));
    }

    // Adds what stays of a file to the count: a path met before grows it only by what its new copy
    // adds.
    void count(std::string_view path, std::int64_t unpacked) {
        total_ = add_sat(total_, stays_.file(path, unpacked));
    }

    // The blocks of an old sparse file's map that follow its header, each saying whether
    // another follows: the largest end of their pieces, or nothing when the stream ends first.
    std::optional<std::int64_t> sparseExtensions() {
        std::string block(kBlock, '\0');
        std::int64_t end = 0;
        bool extended = true;
        while (extended) {
            checkStop(bounds_);
            if (fill(block.data(), kBlock) != Fill::full) return std::nullopt;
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
            if (fill(block.data(), kBlock) != Fill::full) return std::nullopt;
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
                    wanted = add_sat(v, v);
                else if (seen++ % 2 == 0)
                    offset = v;
                else
                    end = std::max(end, add_sat(offset, v));
            }
            if (wanted >= 0 && seen == wanted) return std::pair{used, end};
        }
    }

    // The data of an extended header or long name, kept whole; nothing when the stream ends first.
    std::optional<std::string> metaData(std::int64_t size) {
        std::string data(static_cast<std::size_t>(paddedToBlock(size)), '\0');
        if (fill(data.data(), data.size()) != Fill::full) return std::nullopt;
        data.resize(static_cast<std::size_t>(size));
        return data;
    }

    // An extended header's "<length> <key>=<value>\n" records. A record either implementation
    // stops at (a length that does not parse or is past the data or 999,999 bytes, no "=", no line
    // feed at its end, a key that is empty, holds a NUL or begins with a blank) leaves it to unpack
    // the entry as its header alone says: refused, never skipped. A global header that sets sizes,
    // names or attributes is read differently by the two implementations.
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
            if (length > kMaxRecord) unreadable("an extended header's record of more than 999,999 bytes");
            const std::string_view record = rest.substr(space + 1, length - space - 2);
            const std::size_t equals = record.find('=');
            if (equals == std::string_view::npos) unreadable(kBadRecord);
            const std::string_view key = record.substr(0, equals);
            const std::string_view value = record.substr(equals + 1);
            // One implementation skips the blanks and tabs before a key, the other keeps them in it.
            if (key.empty() || key.find('\0') != std::string_view::npos || key.front() == ' ' ||
                key.front() == '\t')
                unreadable(kBadKey);
            if (global) {
                if (key == "size" || key.starts_with("GNU.sparse.") || key == "SCHILY.realsize")
                    unreadable("a global header that sets sizes");
                if (key == "path" || key == "linkpath" || isAttribute(key))
                    unreadable("a global header that sets names or attributes");
            } else if (isAttribute(key)) {
                attribute(key, value);
            } else if (key == "linkpath") {
                // Both implementations end a name at a NUL.
                pending_.linkPath = std::string(untilNul(value));
            } else if (key == "size") {
                pending_.size = decimal(value, kBadNumber);
            } else if (key == "path") {
                pending_.path = std::string(untilNul(value));
                where_.named(*extendedNameOf(pending_));
            } else if (key == "GNU.sparse.name") {
                pending_.sparseName = std::string(untilNul(value));
                where_.named(*pending_.sparseName);
            } else {
                sparseRecord(key, value);
            }
            rest.remove_prefix(length);
        }
        return true;
    }

    static bool isAttribute(std::string_view key) {
        return key.starts_with(kPlainAttribute) || key.starts_with(kEncodedAttribute) ||
               key == kSecurityLabel || key.starts_with(kAccessControlList);
    }

    // An extended attribute's record, in each form: its name and the bytes of its value, kept once
    // for a name given in two forms.
    void attribute(std::string_view key, std::string_view value) {
        std::string name;
        auto bytes = static_cast<std::int64_t>(value.size());
        if (key.starts_with(kPlainAttribute)) {
            name = std::string(key.substr(kPlainAttribute.size()));
        } else if (key.starts_with(kEncodedAttribute)) {
            name = percentDecoded(key.substr(kEncodedAttribute.size()));
            // Base64: at least the bytes it decodes to.
            bytes = (bytes / 4) * 3 + std::min<std::int64_t>(bytes % 4, 3);
        } else if (key.starts_with(kAccessControlList)) {
            name = std::string(key);
            bytes = platform::mul_sat(bytes, kListPerTextByte);
        } else {
            name = "security.selinux";
        }
        std::int64_t& kept = pending_.attributes[name];
        kept = std::max(kept, bytes);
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
            end = std::max(end, add_sat(pending_.sparseOffset, decimal(value, kBadMap)));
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
                end = std::max(end, add_sat(numbers[i], numbers[i + 1]));
        } else if (key == "GNU.sparse.major") {
            if (value != "0" && value != "1") unreadable("an unknown sparse format");
            pending_.mapInData = value == "1";
        } else if (key == "GNU.sparse.minor") {
            if (value != "0" && value != "1") unreadable("an unknown sparse format");
        }
    }

    // Fills `into` from the stream (always whole blocks, from a block's start), watching the
    // bytes an image reader bids on where the tar begins with a label without magic, and the
    // lines the uudecode filter reads.
    Fill fill(char* into, std::size_t n) {
        std::size_t got = 0;
        const Fill filled = readFull(in_, into, n, got);
        if (!textLines_.ended()) textLines_.read(std::string_view(into, got));
        const std::int64_t from = offset_;
        offset_ = add_sat(offset_, static_cast<std::int64_t>(n));
        const auto at = static_cast<std::int64_t>(kImageDescriptorAt);
        if (bareLabel_ && filled == Fill::full && from <= at &&
            at + static_cast<std::int64_t>(kBlock) <= offset_ &&
            holdsImageDescriptor(std::string_view(into + (at - from), kBlock)))
            unreadable("a volume label without magic before a disk image's descriptor");
        return filled;
    }

    bool skip(std::int64_t bytes) {
        while (bytes > 0) {
            const std::size_t piece = static_cast<std::size_t>(
                std::min<std::int64_t>(bytes, static_cast<std::int64_t>(sink_.size())));
            if (fill(sink_.data(), piece) != Fill::full) return false;
            bytes -= static_cast<std::int64_t>(piece);
        }
        return true;
    }

    CompressedFile& in_;
    const Bounds& bounds_;
    Whereabouts& where_;
    WhatStays stays_;
    std::vector<char> sink_;
    Pending pending_;
    std::int64_t total_ = 0;
    // Where the stream is, and whether it began with a label without magic.
    std::int64_t offset_ = 0;
    bool bareLabel_ = false;
    // The stream's first lines, as the uudecode filter reads them.
    TextLines textLines_;
};

} // namespace

Counted tarListing(const File& file, Codec codec, const Bounds& bounds, Whereabouts& where) {
    // Named .tar.gz or .tbz, any content is unpacked: an xz or zstd tar, or a plain one.
    const std::string_view magic = codec == Codec::gzip ? std::string_view("\x1f\x8b") : "BZh";
    where.at(codec == Codec::gzip ? "gzip stream" : "bzip2 stream", 0);
    if (file.readAt(0, magic.size()) != std::optional<std::string>(magic))
        unreadable(codec == Codec::gzip ? "not gzip data" : "not bzip2 data");
    DecompressionBudget budget(bounds, file.size().value_or(0));
    CompressedFile in(file, codec, budget, bounds);
    TarReader reader(in, bounds, where);
    const std::int64_t bytes = reader.list();
    return Counted{bytes, reader.stays().onDisk(), reader.stays().entries(), budget.total(),
                   budget.pastRoom()};
}

} // namespace pelkit::listing
