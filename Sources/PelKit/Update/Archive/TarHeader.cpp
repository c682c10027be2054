// One tar header block read as the Mac's unpacker reads it. Wherever that unpacker would read a
// header otherwise than this file does (as another format, with another name, as metadata), the
// listing is refused with the reason.

#include "PelKit/Update/Archive/TarHeader.hpp"

#include "PelKit/Update/Archive/ListingInternal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace pelkit::listing::tar {

std::optional<std::int64_t> headerNumber(std::string_view field, bool negativeAllowed) {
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
        return saturate_cast<std::int64_t>(v);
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
    return saturate_cast<std::int64_t>(v);
}

// A header whose fields do not read as numbers is one an unpacker that recognises many formats may
// take for another archive's header (a cpio header in its name).
bool numbersRead(std::string_view header) {
    return headerNumber(at(header, field::mode)) && headerNumber(at(header, field::uid), true) &&
           headerNumber(at(header, field::gid), true) && headerNumber(at(header, field::mtime), true);
}

// Both tar implementations accept a sum of unsigned bytes or, as old writers made it, of signed ones.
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

namespace {

constexpr std::string_view kPosixMagic("ustar\0"
                                       "00",
                                       8);
constexpr std::string_view kGnuMagic("ustar  \0", 8);

bool posixMagic(std::string_view header) {
    return at(header, field::magic) == kPosixMagic;
}

bool knownMagic(std::string_view header) {
    return posixMagic(header) || at(header, field::magic) == kGnuMagic;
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
    std::string_view("\xed\xab\xee\xdb", 4), // rpm
};

// What the Mac's unpacker takes for a number when it bids on a first header: a first byte NUL,
// 0x80 or 0xff (whatever follows), or octal digits between blanks, then blanks and NULs only.
bool bidsAsNumber(std::string_view field) {
    const auto first = static_cast<unsigned char>(field[0]);
    if (first == 0 || first == 0x80 || first == 0xff) return true;
    std::size_t i = field.find_first_not_of(' ');
    while (i < field.size() && field[i] >= '0' && field[i] <= '7')
        ++i;
    return i >= field.size() ||
           field.find_first_not_of(std::string_view(" \0", 2), i) == std::string_view::npos;
}

// What names of a label without magic make the Mac's unpacker read the stream as another format,
// whose reader bids above such a label: a cabinet, and a cabinet behind an executable's stub
// (searched for well into the stream, file data included). Other formats' signatures need control
// characters or NULs where a name holds text, or their readers bid below the label.
constexpr std::string_view kOtherFormats[] = {"MZ", "MSCF"};

// A volume label as GNU tar writes it, without magic: read as a tar by both tools where its name
// is text no other format takes for its own and ends within its field. A name that fills the field
// leaves the header's first line without a NUL, and a reader of text lines (mtree) can take the
// header for its own.
bool bareLabel(std::string_view header) {
    if (header[field::type] != 'V') return false;
    const std::string_view nameField = at(header, field::name);
    const std::string_view name = untilNul(nameField);
    if (name.size() == nameField.size()) return false;
    return std::none_of(std::begin(kOtherFormats), std::end(kOtherFormats),
                        [&](std::string_view signature) { return name.starts_with(signature); });
}

} // namespace

bool holdsImageDescriptor(std::string_view block) {
    return block.substr(1, 5) == "CD001";
}

void checkMagic(std::string_view header) {
    // A magic that begins as POSIX's but is not exactly it is read as POSIX's by one unpacker (the
    // prefix before the name) and not by the other; no writer at hand writes one.
    if (!knownMagic(header)) unreadable("a tar header's magic is neither POSIX's nor GNU's");
}

// The Mac's unpacker does not take a stream for a tar by its magic alone: every decompressor and
// format reader bids on its first bytes, and the highest bid wins. A tar header bids high only
// with its magic, and bids nothing when its type is no letter, digit or NUL or a numeric field is
// no number; the first bytes are its name. So the first header carries a POSIX or GNU magic, a
// type and numbers it bids on, and a name that is text up to its NUL, NULs after it, beginning no
// compression's signature. A header without magic (the oldest format) may be outbid by formats
// that cannot all be listed, and no release is written that way. A volume label, which one tool
// writes without magic, is read as a tar where its name is text no other format bids on.
bool checkFirstHeader(std::string_view header) {
    const bool bare = !knownMagic(header);
    if (bare && !bareLabel(header)) unreadable("the first header has no tar magic");
    const char type = header[field::type];
    if (type != '\0' && !(type >= '0' && type <= '9') && !(type >= 'A' && type <= 'Z') &&
        !(type >= 'a' && type <= 'z'))
        unreadable("the first header's type is no letter or digit");
    const std::pair<const char*, Field> numbers[] = {
        {"mode", field::mode},         {"uid", field::uid},     {"gid", field::gid},
        {"size", field::size},         {"mtime", field::mtime}, {"devmajor", field::devmajor},
        {"devminor", field::devminor},
    };
    for (const auto& [name, f] : numbers) {
        if (!bidsAsNumber(at(header, f))) unreadable(fmt::format("the first header's {} is no number", name));
    }
    const std::string_view nameField = at(header, field::name);
    const std::string_view name = untilNul(nameField);
    if (name.empty() || holdsControlCharacter(name) ||
        nameField.find_first_not_of('\0', name.size()) != std::string_view::npos)
        unreadable("the first header's name is not text padded with NULs");
    for (std::string_view signature : kCompressions) {
        if (nameField.starts_with(signature)) unreadable("the first header's name begins as compressed data");
    }
    return bare;
}

void TextLines::read(std::string_view bytes) {
    for (const char c : bytes) {
        if (ended_) return;
        if (c == '\0') {
            ended_ = true;
        } else if (c == '\n' || c == '\r') {
            if (line_.starts_with("begin ") || line_.starts_with("begin-base64 "))
                unreadable("the stream begins as uuencoded text");
            line_.clear();
        } else if (line_.size() < kLineStart) {
            line_ += c;
        }
    }
}

std::string headerPath(std::string_view header) {
    const std::string_view name = untilNul(at(header, field::name));
    if (!posixMagic(header)) return std::string(name);
    const std::string_view prefix = untilNul(at(header, field::prefix));
    return prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
}

Kind kindOf(char type) {
    switch (type) {
    case '1':
        return Kind::hardLink;
    case '2':
        return Kind::symbolicLink;
    case '3':
    case '4':
    case '6':
        return Kind::device;
    case '5':
        return Kind::folder;
    case 'D':
        return Kind::folderListing;
    case 'V':
        return Kind::label;
    case 'S':
        return Kind::oldSparse;
    case 'x':
    case 'X': // the older letter both implementations still read
        return Kind::extended;
    case 'g':
        return Kind::global;
    case 'L':
        return Kind::longName;
    case 'K':
        return Kind::longLink;
    case 'A':
        return Kind::refused;
    default:
        return Kind::file;
    }
}

} // namespace pelkit::listing::tar
