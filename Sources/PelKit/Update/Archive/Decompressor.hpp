#pragma once

// The one decompressor of the archive listings. Every byte any of its decoders gives is counted
// against the listing's room in one place (`DecompressionBudget`), so however an archive spends
// its output — file data, metadata, data skipped, headers — a bounded listing decompresses at most
// the room and kMostPastRoom more.

#include "PelKit/Update/Archive/ListingInternal.hpp"

#include <bzlib.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pelkit::listing {

// What one listing may still decompress, against its bounds (the room, a stop) and the archive's
// own size (the bomb limit), and what it has decompressed.
class DecompressionBudget {
public:
    DecompressionBudget(const Bounds& bounds, std::int64_t archiveBytes);

    // Before a step: how much it may give (at most kPiece), or nothing once a bounded listing has
    // decompressed past its room, which ends it. Throws platform::Cancelled on a stop, and refuses
    // the archive as a bomb past bombLimit.
    std::optional<std::size_t> allow(std::size_t wanted);
    // After a step: counts what it gave.
    void gave(std::size_t n);
    std::int64_t total() const { return total_; }
    // Whether a step was refused for the room.
    bool pastRoom() const { return pastRoom_; }

private:
    const Bounds& bounds_;
    std::int64_t limit_;
    std::int64_t total_ = 0;
    bool pastRoom_ = false;
};

// One stream of one codec at a time: a gzip member, a bzip2 stream, or a zip entry's deflate data.
class Decoder {
public:
    explicit Decoder(Codec codec);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Readies the decoder for another stream.
    void reset();

    struct Step {
        // pastRoom: `budget` allowed nothing more, and nothing was decoded.
        enum Status { going, ended, damaged, pastRoom } status = going;
        std::size_t taken = 0;
        std::size_t given = 0;
        // All the output allowed was given: the decoder may hold more, which it gives before it
        // takes more input.
        bool filled = false;
    };
    // Decodes from `input` into `out`, which holds `capacity` bytes (at most what `budget` allows of
    // them), counted in `budget`.
    // The checks of the format (CRCs, lengths) are part of decoding: a failed one is `damaged`.
    Step run(std::string_view input, char* out, std::size_t capacity, DecompressionBudget& budget);

private:
    void end();

    Codec codec_;
    z_stream z_{};
    bz_stream bz_{};
    bool open_ = false;
};

// The decompressed bytes of a gzip or bzip2 file, member after member, as an unpacker reads them.
// A member that begins must decode whole, its checks included. What follows the last member must
// be zeros: an unpacker's decompressor may read other bytes there as one more member of a format
// of its own.
class CompressedFile {
public:
    // `codec` is gzip or bzip2.
    CompressedFile(const File& file, Codec codec, DecompressionBudget& budget, const Bounds& bounds);

    // Up to `n` bytes; 0 at the end; nothing when the stream is damaged or cut inside a member, or
    // once the listing has decompressed past its room (then `pastRoom`).
    // Throws through `unreadable` for bytes after the last member that are not zeros.
    std::optional<std::size_t> read(char* into, std::size_t n);
    bool pastRoom() const { return budget_.pastRoom(); }

private:
    // Makes at least `n` bytes of input available unless the file ends first; false on a read error.
    bool fill(std::size_t n);
    bool startsWithMagic() const;
    // Whether the rest of the file is zeros; false on a read error.
    bool restIsZeros();

    const File& file_;
    const Bounds& bounds_;
    DecompressionBudget& budget_;
    Decoder decoder_;
    std::string_view magic_;
    std::vector<char> buffer_;
    char* next_ = nullptr;
    std::size_t available_ = 0;
    bool betweenMembers_ = false;
    bool holdsOutput_ = false;
    bool ended_ = false;
};

} // namespace pelkit::listing
