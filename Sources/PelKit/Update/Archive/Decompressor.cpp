/*
 * Decompresses gzip, bzip2 and raw deflate streams while one budget counts every output byte of a
 * listing. CompressedFile::read pulls chunks of the file into its buffer and feeds them to
 * Decoder::run. run asks the budget how much it may give before each step and reports what it gave
 * afterwards. The budget is shared by reference across the listing's decoders; it throws on a stop
 * or a bomb and answers nothing once past the room. After a member ends, the reader either finds
 * the codec's magic and resets the decoder for another member, or demands that the rest of the
 * file be zeros.
 */
#include "PelKit/Update/Archive/Decompressor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace pelkit::listing {

namespace {

constexpr std::size_t kInputChunk = 64 * 1024;

} // namespace

DecompressionBudget::DecompressionBudget(const Bounds& bounds, std::int64_t archiveBytes)
    : bounds_(bounds), limit_(bombLimit(archiveBytes)) {}

std::optional<std::size_t> DecompressionBudget::allow(std::size_t wanted) {
    checkStop(bounds_);
    // Checked before the bomb limit, so a bounded listing past its room ends quietly instead of
    // being refused. The check comes before a step, so the total can pass the room by the slack
    // plus one piece.
    if (bounds_.room && total_ > add_sat(*bounds_.room, kRoomSlack)) {
        pastRoom_ = true;
        return std::nullopt;
    }
    if (total_ > limit_)
        throw PelError(
            ErrorCode::UNS_ARCHIVE_FORMAT,
            fmt::format("the archive decompresses to more than {} times its own size: refused as a bomb",
                        kBombRatio));
    // Each step is capped at kPiece, which bounds the overshoot after a check.
    return std::min(wanted, static_cast<std::size_t>(kPiece));
}

void DecompressionBudget::gave(std::size_t n) {
    if (n == 0) return;
    total_ = add_sat(total_, static_cast<std::int64_t>(n));
    if (bounds_.onDecompressed) bounds_.onDecompressed(total_);
}

Decoder::Decoder(Codec codec) : codec_(codec) {
    reset();
}

Decoder::~Decoder() {
    end();
}

void Decoder::end() {
    if (!open_) return;
    if (codec_ == Codec::bzip2)
        BZ2_bzDecompressEnd(&bz_);
    else
        inflateEnd(&z_);
    open_ = false;
}

// zlib resets in place; bzip2 is ended and started again. The first call, with nothing open,
// initialises either codec.
void Decoder::reset() {
    if (open_ && codec_ != Codec::bzip2) {
        if (inflateReset(&z_) != Z_OK) unreadable("no memory to decompress");
        return;
    }
    // A bzip2 stream cannot be reset; another one starts afresh.
    end();
    z_ = z_stream{};
    bz_ = bz_stream{};
    const bool ok = codec_ == Codec::bzip2
                        ? BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK
                        : inflateInit2(&z_, codec_ == Codec::gzip ? 15 + 16 : -MAX_WBITS) == Z_OK;
    if (!ok) unreadable("no memory to decompress");
    open_ = true;
}

Decoder::Step Decoder::run(std::string_view input, char* out, std::size_t capacity,
                           DecompressionBudget& budget) {
    Step step;
    const std::optional<std::size_t> room = budget.allow(capacity);
    if (!room) {
        step.status = Step::pastRoom;
        return step;
    }
    const std::size_t allowed = *room;
    int r = 0;
    if (codec_ == Codec::bzip2) {
        bz_.next_in = const_cast<char*>(input.data());
        bz_.avail_in = static_cast<unsigned>(input.size());
        bz_.next_out = out;
        bz_.avail_out = static_cast<unsigned>(allowed);
        r = BZ2_bzDecompress(&bz_);
        // Worked out from what the library left: 100 bytes of input with 40 left over means 60
        // taken.
        step.taken = input.size() - bz_.avail_in;
        step.given = allowed - bz_.avail_out;
        if (r == BZ_STREAM_END)
            step.status = Step::ended;
        else if (r != BZ_OK)
            step.status = Step::damaged; // block and stream checks too
    } else {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        z_.avail_in = static_cast<uInt>(input.size());
        z_.next_out = reinterpret_cast<Bytef*>(out);
        z_.avail_out = static_cast<uInt>(allowed);
        r = inflate(&z_, Z_NO_FLUSH);
        step.taken = input.size() - z_.avail_in;
        step.given = allowed - z_.avail_out;
        // Z_BUF_ERROR: nothing could be done without more input or output space.
        if (r == Z_STREAM_END)
            step.status = Step::ended;
        else if (r != Z_OK && r != Z_BUF_ERROR)
            step.status = Step::damaged; // CRC and length checks too
    }
    // When allowed is 4096 and all 4096 bytes came out, the decoder may hold more output. The
    // allowed > 0 test keeps a zero-sized step from counting as filled.
    step.filled = allowed > 0 && step.given == allowed;
    budget.gave(step.given);
    return step;
}

CompressedFile::CompressedFile(const File& file, Codec codec, DecompressionBudget& budget,
                               const Bounds& bounds)
    : file_(file), bounds_(bounds), budget_(budget), decoder_(codec),
      magic_(codec == Codec::gzip ? std::string_view("\x1f\x8b") : std::string_view("BZh")),
      buffer_(kInputChunk) {}

// Moves the unread bytes to the front of the buffer before reading more. At end of file it stops
// short of `n` and still returns true, so callers check available_.
bool CompressedFile::fill(std::size_t n) {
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

bool CompressedFile::startsWithMagic() const {
    return available_ >= magic_.size() && std::string_view(next_, magic_.size()) == magic_;
}

// Discards each checked chunk and reads on to the end of the file; an empty rest counts as zeros.
bool CompressedFile::restIsZeros() {
    for (;;) {
        if (std::any_of(next_, next_ + available_, [](char c) { return c != '\0'; })) return false;
        available_ = 0;
        if (!fill(1)) return false;
        if (available_ == 0) return true;
    }
}

std::optional<std::size_t> CompressedFile::read(char* into, std::size_t n) {
    std::size_t produced = 0;
    while (produced == 0 && !ended_) {
        if (betweenMembers_) {
            // Fewer bytes than the magic at end of file fail startsWithMagic and fall through to
            // the zero check, which ends the stream.
            if (!fill(magic_.size())) return std::nullopt;
            if (!startsWithMagic()) {
                if (!restIsZeros()) unreadable("bytes after the compressed data that are not zeros");
                ended_ = true;
                break;
            }
            decoder_.reset();
            betweenMembers_ = false;
        }
        // More input is read only when none is buffered and the decoder holds no pending output,
        // since a holding decoder can give bytes from empty input.
        if (available_ == 0 && !holdsOutput_) {
            if (!fill(1)) return std::nullopt;
            if (available_ == 0) return std::nullopt; // cut off inside a member
        }
        const auto step =
            decoder_.run(std::string_view(next_, available_), into + produced, n - produced, budget_);
        next_ += step.taken;
        available_ -= step.taken;
        if (step.status == Decoder::Step::damaged || step.status == Decoder::Step::pastRoom)
            return std::nullopt;
        // A step that moves nothing is a stall, unless the last step filled its output; then the
        // decoder was only thought to hold more, so it is run once more for input.
        if (step.given == 0 && step.taken == 0 && step.status != Decoder::Step::ended) {
            if (!holdsOutput_) return std::nullopt; // a decoder that can make no progress
            holdsOutput_ = false;                   // it held nothing more: it wants input
            continue;
        }
        holdsOutput_ = step.filled && step.status != Decoder::Step::ended;
        produced += step.given;
        // Once a member ends, the next pass looks for another member, in this call when nothing
        // was produced and otherwise in the next call.
        betweenMembers_ = step.status == Decoder::Step::ended;
    }
    return produced;
}

} // namespace pelkit::listing
