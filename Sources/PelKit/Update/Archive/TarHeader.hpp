#pragma once

// One tar header block read as the Mac's unpacker reads it: its fields, its numbers, its checksum,
// its magic and what its type letter makes of the entry. Used by the compressed-tar listing alone.

#include "PelKit/Update/Archive/ListingInternal.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelkit::listing::tar {

inline constexpr std::size_t kBlock = 512;

// Where a header keeps its fields.
namespace field {
inline constexpr Field name{0, 100};
inline constexpr Field mode{100, 8};
inline constexpr Field uid{108, 8};
inline constexpr Field gid{116, 8};
inline constexpr Field size{124, 12};
inline constexpr Field mtime{136, 12};
inline constexpr Field checksum{148, 8};
inline constexpr std::size_t type = 156;
inline constexpr Field linkName{157, 100};
inline constexpr Field magic{257, 8}; // with the version
inline constexpr Field devmajor{329, 8};
inline constexpr Field devminor{337, 8};
inline constexpr Field prefix{345, 155}; // POSIX headers only
// Old GNU sparse files: the first pieces of the map, whether extension blocks follow, the real size.
inline constexpr Field sparseMap{386, 4 * 24};
inline constexpr std::size_t sparseExtended = 482;
inline constexpr Field realSize{483, 12};
// An extension block of an old GNU sparse map.
inline constexpr Field extensionMap{0, 21 * 24};
inline constexpr std::size_t extensionExtended = 504;
// One piece of such a map: an offset and a length.
inline constexpr std::size_t kSparsePiece = 24;
inline constexpr Field pieceOffset{0, 12};
inline constexpr Field pieceLength{12, 12};
} // namespace field

inline std::string_view at(std::string_view header, Field f) {
    return header.substr(f.at, f.length);
}

inline std::string_view untilNul(std::string_view bytes) {
    return bytes.substr(0, bytes.find('\0'));
}

// A header's numeric field: octal digits after leading blanks, then only blanks and NULs (a field
// of blanks or NULs alone is 0), or base-256 when the first byte's high bit is set. A negative
// base-256 number (a time before 1970, an id) is read as 0 where `negativeAllowed`.
std::optional<std::int64_t> headerNumber(std::string_view field, bool negativeAllowed = false);

// Every numeric field but the size (read on its own) reads as a number.
bool numbersRead(std::string_view header);

// The checksum field holds octal digits, blanks and NULs only, and matches the header's bytes
// summed as unsigned or as signed bytes.
bool checksumMatches(std::string_view header);

// Every header carries POSIX's magic or GNU's, exactly; throws through `unreadable` otherwise.
// The first header's fields must also be what the Mac's unpacker bids on as a tar's; it may lack
// the magic only as a volume label, and then `checkFirstHeader` is true.
void checkMagic(std::string_view header);
bool checkFirstHeader(std::string_view header);

// Where the stream of a tar that begins with a label without magic must not hold a disk image's
// volume descriptor, which a reader of images bids on above such a tar.
inline constexpr std::size_t kImageDescriptorAt = 32768;
bool holdsImageDescriptor(std::string_view block);

// The Mac's unpacker offers every stream to its uudecode filter first, which looks through the
// lines (ended by a line feed or a carriage return) for one that begins "begin " or "begin-base64 "
// and gives up at a line holding a NUL; where it finds one, it decodes what follows and unpacks
// that instead of the tar. Fed the stream in order, this throws through `unreadable` at a whole
// such line before any NUL. (Its own test of the line is narrower: a three-digit octal mode and a
// name.) A tar from a real writer holds a NUL within its first 108 bytes.
class TextLines {
public:
    void read(std::string_view bytes);
    bool ended() const { return ended_; }

private:
    static constexpr std::size_t kLineStart = 13; // "begin-base64 "
    std::string line_;
    bool ended_ = false;
};

// The header's own path: a POSIX header's prefix, a "/", then its name.
std::string headerPath(std::string_view header);

// What an entry of each type letter is, as the Mac's unpacker reads it.
enum class Kind {
    file,          // data that is written: "0", NUL, "7", and every letter or byte not below
    hardLink,      // "1": another name of a file met before, no data
    symbolicLink,  // "2": no data
    device,        // "3", "4", "6": no data
    folder,        // "5"
    folderListing, // "D": a folder, its data the names in it
    label,         // "V": a volume label, nothing written
    oldSparse,     // "S": a file whose map is in its header
    extended,      // "x", "X": records for the next entry
    global,        // "g": records for all entries after it
    longName,      // "L": the next entry's name
    longLink,      // "K": the next entry's link target
    refused,       // "A": an access-control list one unpacker reads as metadata, the other as a file
};
Kind kindOf(char type);

} // namespace pelkit::listing::tar
