#pragma once

// Zips written byte by byte, for shapes no tool writes: each member's local record, directory
// record and the end records, so a test can put them where it wants.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zipbytes {

inline std::string le(std::uint64_t v, int width) {
    std::string bytes;
    for (int i = 0; i < width; ++i)
        bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return bytes;
}

inline std::uint32_t crcOf(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Raw deflate of `bytes` from a fresh stream, ended by `flush`: Z_FINISH closes the stream,
// Z_FULL_FLUSH leaves it open on a byte boundary with nothing referring back past it.
inline std::string deflated(std::string_view bytes, int flush = Z_FINISH) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int r = deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    if (r != (flush == Z_FINISH ? Z_STREAM_END : Z_OK)) throw std::runtime_error("deflate");
    return out;
}

// The last block of a deflate stream, empty.
inline const std::string kFinalBlock("\x03\x00", 2);

struct Member {
    std::string name;
    std::string data; // as stored
    std::uint16_t method = 0;
    std::uint64_t size = 0; // what both headers declare it unpacks to
    std::uint32_t crc = 0;
    bool described = false; // local sizes left empty, a descriptor after the data
    // Shapes no writer makes on purpose; the defaults make the records above.
    std::string localName = {};  // the local header's name when not empty
    std::string localExtra = {}; // each header's extra field
    std::string directoryExtra = {};
    std::uint16_t madeBy = 20;    // the high byte names the writer's system (3: Unix)
    std::uint32_t attributes = 0; // external attributes: a Unix mode in the high half
    // The local header's 32-bit sizes when set, else those the member gives.
    std::optional<std::uint32_t> localCompressed = {};
    std::optional<std::uint32_t> localUncompressed = {};
};

inline Member stored(std::string name, std::string bytes) {
    const std::uint32_t crc = crcOf(bytes);
    const std::uint64_t size = bytes.size();
    return {std::move(name), std::move(bytes), 0, size, crc};
}

inline Member deflatedMember(std::string name, std::string_view bytes) {
    return {std::move(name), deflated(bytes), 8, bytes.size(), crcOf(bytes)};
}

inline std::string localRecord(const Member& m) {
    const bool d = m.described;
    const std::string& name = m.localName.empty() ? m.name : m.localName;
    return "PK\x03\x04" + le(20, 2) + le(d ? 8 : 0, 2) + le(m.method, 2) + le(0, 2) + le(0x21, 2) +
           le(d ? 0 : m.crc, 4) + le(m.localCompressed.value_or(d ? 0 : m.data.size()), 4) +
           le(m.localUncompressed.value_or(d ? 0 : m.size), 4) + le(name.size(), 2) +
           le(m.localExtra.size(), 2) + name + m.localExtra + m.data +
           (d ? "PK\x07\x08" + le(m.crc, 4) + le(m.data.size(), 4) + le(m.size, 4) : "");
}

inline std::string directoryRecord(const Member& m, std::uint64_t localOffset) {
    return "PK\x01\x02" + le(m.madeBy, 2) + le(20, 2) + le(m.described ? 8 : 0, 2) + le(m.method, 2) +
           le(0, 2) + le(0x21, 2) + le(m.crc, 4) + le(m.data.size(), 4) + le(m.size, 4) +
           le(m.name.size(), 2) + le(m.directoryExtra.size(), 2) + le(0, 2) + le(0, 2) + le(0, 2) +
           le(m.attributes, 4) + le(localOffset, 4) + m.name + m.directoryExtra;
}

// An extra field's zip64 record holding `values`, 64 bits each.
inline std::string zip64Extra(const std::vector<std::uint64_t>& values) {
    std::string record = le(1, 2) + le(8 * values.size(), 2);
    for (const std::uint64_t v : values)
        record += le(v, 8);
    return record;
}

inline std::string endRecord(std::uint64_t entries, std::uint64_t size, std::uint64_t offset) {
    return std::string("PK\x05\x06", 4) + le(0, 4) + le(entries, 2) + le(entries, 2) + le(size, 4) +
           le(offset, 4) + le(0, 2);
}

inline std::string zip64EndRecord(std::uint64_t entries, std::uint64_t size, std::uint64_t offset) {
    return std::string("PK\x06\x06", 4) + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) +
           le(entries, 8) + le(entries, 8) + le(size, 8) + le(offset, 8);
}

inline std::string zip64Locator(std::uint64_t recordAt) {
    return std::string("PK\x06\x07", 4) + le(0, 4) + le(recordAt, 8) + le(1, 4);
}

// Local records, then their directory, as a zip ends: what `zipOf` lays out.
struct Laid {
    std::string bytes;         // local records and the directory
    std::size_t directory = 0; // where the directory begins
};

inline Laid laidOut(const std::vector<Member>& members, std::size_t at = 0) {
    Laid laid;
    std::vector<std::size_t> offsets;
    for (const Member& m : members) {
        offsets.push_back(at + laid.bytes.size());
        laid.bytes += localRecord(m);
    }
    laid.directory = at + laid.bytes.size();
    for (std::size_t i = 0; i < members.size(); ++i)
        laid.bytes += directoryRecord(members[i], offsets[i]);
    return laid;
}

inline std::string zipOf(const std::vector<Member>& members) {
    const Laid laid = laidOut(members);
    return laid.bytes + endRecord(members.size(), laid.bytes.size() - laid.directory, laid.directory);
}

} // namespace zipbytes
