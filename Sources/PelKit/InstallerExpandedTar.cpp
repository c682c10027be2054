// What a compressed tar unpacks to: the file sizes its headers give, as the unpacker reads them
// (an extended header's size first, sparse files at their real size). The listing must be one
// that both tar implementations read as this reader does: damaged compressed data, a header that
// fails its checksum, a number or record that does not parse, or an entry whose contents one of
// them skips and the other unpacks makes it unreadable, since an unpacker that reads past such a
// point could unpack what this reader never saw.

#include "PelKit/InstallerExpandedSize.hpp"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace pelkit::expanded {

namespace {

constexpr std::size_t kBlock = 512;
// A tar's extended header holds a few records (extended attributes among them).
constexpr std::int64_t kMaxExtendedHeader = 64 << 20;
constexpr std::size_t kInputChunk = 64 * 1024;

// The compressed file, read in chunks; a stop asked for is noticed at each one.
class Input {
public:
    Input(const File& file, const Bounds& bounds) : file_(file), bounds_(bounds), buffer_(kInputChunk) {}

    // Makes at least `n` bytes available unless the file ends first; false on a read error.
    bool fill(std::size_t n) {
        if (available_ >= n) return true;
        if (available_ > 0) std::memmove(buffer_.data(), next_, available_);
        next_ = buffer_.data();
        while (available_ < n) {
            checkStop(bounds_);
            const ssize_t got = file_.read(buffer_.data() + available_, buffer_.size() - available_);
            if (got < 0) return false;
            if (got == 0) break;
            available_ += static_cast<std::size_t>(got);
        }
        return true;
    }
    bool startsWith(std::string_view magic) const {
        return available_ >= magic.size() && std::string_view(next_, magic.size()) == magic;
    }

    char* next_ = nullptr;
    std::size_t available_ = 0;

private:
    const File& file_;
    const Bounds& bounds_;
    std::vector<char> buffer_;
};

// The decompressed bytes of a gzip or bzip2 file, member after member. Bytes after a whole
// member that do not begin another are ignored, as the unpackers do; a member that begins must
// decode whole, its checks included, or the stream is damaged.
class Decompressor {
public:
    Decompressor(const File& file, const Bounds& bounds, std::string_view magic)
        : input_(file, bounds), magic_(magic) {}
    virtual ~Decompressor() = default;
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    // Up to `n` bytes; 0 at the end; nothing when the stream is damaged or cut inside a member.
    std::optional<std::size_t> read(char* into, std::size_t n) {
        std::size_t produced = 0;
        while (produced == 0 && !ended_) {
            if (betweenMembers_) {
                if (!input_.fill(magic_.size())) return std::nullopt;
                if (!input_.startsWith(magic_)) { // the end, or trailing bytes
                    ended_ = true;
                    break;
                }
                if (!restart()) return std::nullopt;
                betweenMembers_ = false;
            }
            if (input_.available_ == 0) {
                if (!input_.fill(1)) return std::nullopt;
                if (input_.available_ == 0) return std::nullopt; // cut off inside a member
            }
            const std::size_t availableBefore = input_.available_;
            const auto step = decode(into + produced, n - produced);
            if (!step) return std::nullopt;
            if (step->produced == 0 && !step->memberEnded && input_.available_ == availableBefore)
                return std::nullopt; // a decoder that can make no progress
            produced += step->produced;
            betweenMembers_ = step->memberEnded;
        }
        return produced;
    }

protected:
    struct Step {
        std::size_t produced;
        bool memberEnded;
    };
    // Decodes from the input into `into`, moving the input on; nothing when the data is damaged.
    virtual std::optional<Step> decode(char* into, std::size_t n) = 0;
    // Readies the decoder for another member.
    virtual bool restart() = 0;

    Input input_;

private:
    std::string_view magic_;
    bool betweenMembers_ = false;
    bool ended_ = false;
};

class GzipReader final : public Decompressor {
public:
    GzipReader(const File& file, const Bounds& bounds) : Decompressor(file, bounds, "\x1f\x8b") {
        ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
    }
    ~GzipReader() override {
        if (ok_) inflateEnd(&z_);
    }

private:
    std::optional<Step> decode(char* into, std::size_t n) override {
        if (!ok_) return std::nullopt;
        z_.next_in = reinterpret_cast<Bytef*>(input_.next_);
        z_.avail_in = static_cast<uInt>(input_.available_);
        z_.next_out = reinterpret_cast<Bytef*>(into);
        z_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, kInputChunk));
        const uInt outBefore = z_.avail_out;
        const int r = inflate(&z_, Z_NO_FLUSH);
        input_.next_ = reinterpret_cast<char*>(z_.next_in);
        input_.available_ = z_.avail_in;
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
            return std::nullopt; // CRC and length checks too
        return Step{outBefore - z_.avail_out, r == Z_STREAM_END};
    }
    bool restart() override { return ok_ && inflateReset(&z_) == Z_OK; }

    z_stream z_{};
    bool ok_ = false;
};

class Bzip2Reader final : public Decompressor {
public:
    Bzip2Reader(const File& file, const Bounds& bounds) : Decompressor(file, bounds, "BZh") {
        ok_ = BZ2_bzDecompressInit(&z_, 0, 0) == BZ_OK;
    }
    ~Bzip2Reader() override {
        if (ok_) BZ2_bzDecompressEnd(&z_);
    }

private:
    std::optional<Step> decode(char* into, std::size_t n) override {
        if (!ok_) return std::nullopt;
        z_.next_in = input_.next_;
        z_.avail_in = static_cast<unsigned>(input_.available_);
        z_.next_out = into;
        z_.avail_out = static_cast<unsigned>(std::min<std::size_t>(n, kInputChunk));
        const unsigned outBefore = z_.avail_out;
        const int r = BZ2_bzDecompress(&z_);
        input_.next_ = z_.next_in;
        input_.available_ = z_.avail_in;
        if (r != BZ_OK && r != BZ_STREAM_END) return std::nullopt; // block and stream checks too
        return Step{outBefore - z_.avail_out, r == BZ_STREAM_END};
    }
    // Another stream may follow, as bzip2 writes for concatenated input.
    bool restart() override {
        if (ok_) BZ2_bzDecompressEnd(&z_);
        z_ = bz_stream{};
        ok_ = BZ2_bzDecompressInit(&z_, 0, 0) == BZ_OK;
        return ok_;
    }

    bz_stream z_{};
    bool ok_ = false;
};

enum class Fill { full, ended };

// Fills `into` whole; `ended` at the end of the stream (also after a short last piece). Damaged
// compressed data anywhere makes the listing unreadable, never a count of what came before it.
Fill readFull(Decompressor& in, char* into, std::size_t n) {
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

// Every numeric field reads as a number. A header whose fields do not is one an unpacker that
// recognises many formats may take for another archive's header (a cpio header in its name).
void checkNumbers(std::string_view header) {
    if (!headerNumber(header.substr(100, 8)) || !headerNumber(header.substr(108, 8), true) ||
        !headerNumber(header.substr(116, 8), true) || !headerNumber(header.substr(136, 12), true))
        unreadable("a tar header's number cannot be read");
}

// The checksum field holds octal digits, blanks and NULs only; the sum of the header's bytes,
// the field read as blanks, matches it taken as unsigned bytes or, as old writers took them,
// signed ones. Both tar implementations accept either.
bool checksumMatches(std::string_view header) {
    const std::string_view field = header.substr(148, 8);
    for (char c : field) {
        if (c != ' ' && c != '\0' && (c < '0' || c > '7')) return false;
    }
    std::size_t i = 0;
    while (i < field.size() && field[i] == ' ')
        ++i;
    std::int64_t recorded = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i)
        recorded = recorded * 8 + (field[i] - '0');
    std::int64_t unsignedSum = 0;
    std::int64_t signedSum = 0;
    for (std::size_t at = 0; at < kBlock; ++at) {
        const char c = at >= 148 && at < 156 ? ' ' : header[at];
        unsignedSum += static_cast<unsigned char>(c);
        signedSum += static_cast<signed char>(c);
    }
    return recorded == unsignedSum || recorded == signedSum;
}

constexpr char kPosixMagic[8] = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};
constexpr char kGnuMagic[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', '\0'};

bool posixMagic(std::string_view header) {
    return header.substr(257, 8) == std::string_view(kPosixMagic, 8);
}

std::string_view untilNul(std::string_view bytes) {
    return bytes.substr(0, bytes.find('\0'));
}

// The magic of a POSIX or a GNU header. Without it an unpacker that recognises many formats may
// take the stream for another one (an ar archive in the name field). The one header written
// without it is a volume label in front of a GNU archive; taken as a tar's when it is empty and
// its label is plain text, as no other format's header is.
bool tarMagic(std::string_view header) {
    if (posixMagic(header) || header.substr(257, 8) == std::string_view(kGnuMagic, 8)) return true;
    if (header[156] != 'V' || headerNumber(header.substr(124, 12)) != 0) return false;
    const std::string_view label = untilNul(header.substr(0, 100));
    return !label.empty() &&
           std::all_of(label.begin(), label.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// The header's own name ends in "/" (a POSIX header's name follows its prefix and a "/").
bool headerNamesFolder(std::string_view header) {
    const std::string_view name = untilNul(header.substr(0, 100));
    if (!name.empty()) return name.back() == '/';
    return posixMagic(header) && !untilNul(header.substr(345, 155)).empty();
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
constexpr std::string_view kBadMap = "a sparse file's map cannot be read";

std::int64_t paddedToBlock(std::int64_t size) {
    const std::int64_t rest = size % static_cast<std::int64_t>(kBlock);
    return rest == 0 ? size : saturatingAdd(size, static_cast<std::int64_t>(kBlock) - rest);
}

class TarReader {
public:
    TarReader(Decompressor& in, const Bounds& bounds) : in_(in), bounds_(bounds), sink_(64 * 1024) {}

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
            countEntry(bounds_);
            if (!checksumMatches(header) || (first && !tarMagic(header)))
                unreadable(first ? "not a tar archive" : "a damaged tar header");
            checkNumbers(header);
            if (!entry(header)) return total_;
        }
    }

private:
    // What an extended header and a long name say about the entry that follows them.
    struct Pending {
        bool extended = false;
        bool longName = false;
        std::optional<std::int64_t> size;
        // The largest of a sparse file's sizes and the ends of its map's pieces.
        std::int64_t sparseEnd = 0;
        std::int64_t sparseOffset = 0;
        bool mapInData = false;
        std::optional<bool> namesFolder;
    };

    // One header and its data; false when the stream ends before them or the count passes the
    // room, which ends the listing.
    bool entry(std::string_view header) {
        const auto fieldSize = headerNumber(header.substr(124, 12));
        if (!fieldSize) unreadable("a tar header's size cannot be read");
        const char type = header[156];
        switch (type) {
        case 'x':
        case 'X': // extended header; "X" is the older letter both implementations still read
            if (pending_.extended) unreadable("two extended headers for one entry");
            pending_.extended = true;
            return records(*fieldSize, false);
        case 'g':
            return records(*fieldSize, true);
        case 'L': {
            if (pending_.longName) unreadable("two long names for one entry");
            pending_.longName = true;
            auto name = metaData(*fieldSize);
            if (!name) return false;
            const std::string_view until = untilNul(*name);
            if (!pending_.namesFolder) pending_.namesFolder = !until.empty() && until.back() == '/';
            return true;
        }
        case 'K': // long link name
            return skip(paddedToBlock(*fieldSize));
        default:
            break;
        }

        const Pending pending = std::exchange(pending_, Pending{});
        const std::int64_t size = pending.size.value_or(*fieldSize);
        std::int64_t unpacked = std::max(size, pending.sparseEnd);
        const bool namesFolder = pending.namesFolder.value_or(headerNamesFolder(header));
        switch (type) {
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6': // links, devices, folders and fifos: one implementation skips their contents,
                  // the other may take the blocks that follow for the next header
            if (size != 0) unreadable("a link, folder or device with contents");
            return true;
        case 'V': // a volume label: one implementation takes its contents for the next header
            if (size != 0) unreadable("a volume label with contents");
            return true;
        case 'D': // a folder with the listing of its contents
            break;
        case 'S': { // old sparse file: its real size and the first pieces of its map in the header
            const auto real = headerNumber(header.substr(483, 12));
            if (!real) unreadable(kBadMap);
            unpacked = std::max({unpacked, *real, pieceEnds(header.substr(386, 4 * 24))});
            if (header[482] != '\0') {
                const auto extended = sparseExtensions();
                if (!extended) return false;
                unpacked = std::max(unpacked, *extended);
            }
            break;
        }
        default:
            break;
        }
        // A "regular" entry named as a folder is unpacked as a folder, its contents skipped by one
        // implementation only.
        if (type != 'D' && namesFolder && size != 0) unreadable("a folder with contents");
        // A map in the data is read only while the count so far leaves room for the entry.
        std::optional<std::pair<std::int64_t, std::int64_t>> map;
        if (pending.mapInData && !pastRoom(bounds_, saturatingAdd(total_, unpacked))) {
            map = dataMap(size);
            if (map) unpacked = std::max(unpacked, map->second);
        }
        if (countPastRoom(unpacked) || (pending.mapInData && !map)) return false;
        return skip(paddedToBlock(size) - (map ? map->first : 0));
    }

    // Adds an entry to the count; true when that takes it past the room, before the entry's data
    // is decompressed.
    bool countPastRoom(std::int64_t unpacked) {
        total_ = saturatingAdd(total_, unpacked);
        return pastRoom(bounds_, total_);
    }

    // The largest end of the offset and length pairs of an old sparse file's map; a piece of
    // zeros ends it.
    static std::int64_t pieceEnds(std::string_view pieces) {
        std::int64_t end = 0;
        for (std::size_t at = 0; at + 24 <= pieces.size(); at += 24) {
            const auto offset = headerNumber(pieces.substr(at, 12));
            const auto length = headerNumber(pieces.substr(at + 12, 12));
            if (!offset || !length) unreadable(kBadMap);
            end = std::max(end, saturatingAdd(*offset, *length));
        }
        return end;
    }

    // The blocks of an old sparse file's map that follow its header, each saying whether
    // another follows: the largest end of their pieces, or nothing when the stream ends first.
    std::optional<std::int64_t> sparseExtensions() {
        std::string block(kBlock, '\0');
        std::int64_t end = 0;
        do {
            checkStop(bounds_);
            if (readFull(in_, block.data(), kBlock) != Fill::full) return std::nullopt;
            end = std::max(end, pieceEnds(std::string_view(block).substr(0, 21 * 24)));
        } while (block[504] != '\0');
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
            if (space == 0 || space == std::string_view::npos || space > 19)
                unreadable("an extended header cannot be read");
            std::size_t length = 0;
            for (char c : rest.substr(0, space)) {
                if (c < '0' || c > '9') unreadable("an extended header cannot be read");
                length = length * 10 + static_cast<std::size_t>(c - '0');
            }
            if (length <= space + 1 || length > rest.size() || rest[length - 1] != '\n')
                unreadable("an extended header cannot be read");
            const std::string_view record = rest.substr(space + 1, length - space - 2);
            const std::size_t equals = record.find('=');
            if (equals == std::string_view::npos) unreadable("an extended header cannot be read");
            const std::string_view key = record.substr(0, equals);
            const std::string_view value = record.substr(equals + 1);
            if (global) {
                if (key == "size" || key.starts_with("GNU.sparse.") || key == "SCHILY.realsize")
                    unreadable("a global header that sets sizes");
            } else if (key == "size") {
                pending_.size = decimal(value, kBadNumber);
            } else if (key == "path") {
                pending_.namesFolder = value.ends_with('/');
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
            checkStop(bounds_);
            const std::size_t piece = static_cast<std::size_t>(
                std::min<std::int64_t>(bytes, static_cast<std::int64_t>(sink_.size())));
            if (readFull(in_, sink_.data(), piece) != Fill::full) return false;
            bytes -= static_cast<std::int64_t>(piece);
        }
        return true;
    }

    Decompressor& in_;
    const Bounds& bounds_;
    std::vector<char> sink_;
    Pending pending_;
    std::int64_t total_ = 0;
};

} // namespace

std::int64_t tarExpandedSize(const File& file, Compression compression, const Bounds& bounds) {
    // Named .tar.gz or .tbz, any content is unpacked: an xz or zstd tar, or a plain one.
    if (compression == Compression::gzip) {
        auto magic = file.readAt(0, 2);
        if (!magic || *magic != "\x1f\x8b") unreadable("not gzip data");
        GzipReader in(file, bounds);
        return TarReader(in, bounds).expandedSize();
    }
    auto magic = file.readAt(0, 3);
    if (!magic || *magic != "BZh") unreadable("not bzip2 data");
    Bzip2Reader in(file, bounds);
    return TarReader(in, bounds).expandedSize();
}

} // namespace pelkit::expanded
