// What a zip unpacks to. One unpacker walks the central directory, another the local headers one
// after the other, so the entries must lie one after another (in whatever order the directory
// lists them) with no gap between them for an entry the directory does not list, each local
// header must say what its directory entry says, and the directory must be where every way of
// finding it finds it; anything else makes the listing unreadable. The count is the
// sum of the sizes the headers declare, taken before anything is decompressed, so a bomb is
// refused at once; then each entry's data is decompressed (nothing written) to prove it gives no
// more than that.

#include "PelKit/Update/Archive/Decompressor.hpp"
#include "Platform/Endian.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace pelkit::listing {

namespace {

constexpr std::string_view kLocalHeader{"PK\x03\x04", 4};
constexpr std::string_view kDirectoryEntry{"PK\x01\x02", 4};
constexpr std::string_view kDataDescriptor{"PK\x07\x08", 4};
constexpr std::string_view kEndOfDirectory{"PK\x05\x06", 4};
constexpr std::string_view kZip64End{"PK\x06\x06", 4};
constexpr std::string_view kZip64Locator{"PK\x06\x07", 4};
constexpr std::size_t kLocalHeaderSize = 30;
// The records a refusal names.
constexpr std::string_view kLocalRecord = "local header";
constexpr std::string_view kCentralRecord = "central directory entry";
constexpr std::size_t kDirectoryEntrySize = 46;
constexpr std::size_t kEndOfDirectorySize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kMaxComment = 0xFFFF;
constexpr std::uint64_t kSaturated32 = 0xFFFFFFFF;
constexpr std::uint64_t kSaturated16 = 0xFFFF;
// Between one entry's data and the next header only its data descriptor (at most 24 bytes) may
// lie: too little for a local header, so no unlisted entry can hide there.
constexpr std::int64_t kMaxGap = static_cast<std::int64_t>(kLocalHeaderSize) - 1;
constexpr std::uint16_t kEncrypted = 0x0001 | 0x0040;
constexpr std::uint16_t kDescribed = 0x0008;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kBzip2 = 12;
// The most a link's data may hold: a path. One unpacker refuses more; another writes the data to a
// file first, whatever its size, and makes the link only once it is written.
constexpr std::int64_t kMaxLinkData = 1024;

// A number the zip records keep little-endian in a field.
std::uint64_t field(std::string_view record, Field f) {
    return platform::loadLittleEndian(record, f.at, f.length);
}
namespace endRecord {
constexpr Field disk{4, 2};
constexpr Field directoryDisk{6, 2};
constexpr Field entriesOnDisk{8, 2};
constexpr Field entries{10, 2};
constexpr Field size{12, 4};
constexpr Field offset{16, 4};
} // namespace endRecord
namespace zip64Locator {
constexpr Field recordDisk{4, 4};
constexpr Field recordAt{8, 8};
} // namespace zip64Locator
namespace zip64End {
constexpr Field length{4, 8}; // of the rest of the record
constexpr Field disk{16, 4};
constexpr Field directoryDisk{20, 4};
constexpr Field entriesOnDisk{24, 8};
constexpr Field entries{32, 8};
constexpr Field size{40, 8};
constexpr Field offset{48, 8};
} // namespace zip64End
namespace central {
constexpr Field madeBy{4, 2}; // the high byte names the writer's system
constexpr Field flags{8, 2};
constexpr Field method{10, 2};
constexpr Field compressed{20, 4};
constexpr Field uncompressed{24, 4};
constexpr Field nameLength{28, 2};
constexpr Field extraLength{30, 2};
constexpr Field commentLength{32, 2};
constexpr Field externalAttributes{38, 4};
constexpr Field localOffset{42, 4};
} // namespace central
namespace local {
constexpr Field flags{6, 2};
constexpr Field method{8, 2};
constexpr Field compressed{18, 4};
constexpr Field uncompressed{22, 4};
constexpr Field nameLength{26, 2};
constexpr Field extraLength{28, 2};
} // namespace local
namespace extraRecord {
constexpr Field tag{0, 2};
constexpr Field length{2, 2};
// The tags of the records read here.
constexpr std::uint64_t kZip64Tag = 0x0001;
constexpr std::uint64_t kUnicodePathTag = 0x7075;
} // namespace extraRecord
// After a data descriptor's signature.
namespace descriptor {
constexpr Field crc{0, 4};
constexpr Field compressed{4, 4};
} // namespace descriptor

// Reads a file through one buffer, for walks that mostly go forward. Every refill checks for a
// stop.
class Window {
public:
    Window(const File& file, std::int64_t fileSize, const Bounds& bounds)
        : file_(file), fileSize_(fileSize), bounds_(bounds), buffer_(kPiece, '\0') {}

    // Up to `n` (at most kPiece) bytes at `offset`; fewer only at the end of the file or on a
    // failed read. Valid until the next call.
    std::string_view at(std::int64_t offset, std::size_t n) {
        if (offset < 0 || offset >= fileSize_) return {};
        if (offset < start_ ||
            offset + static_cast<std::int64_t>(n) > start_ + static_cast<std::int64_t>(filled_)) {
            checkStop(bounds_);
            start_ = offset;
            filled_ = 0;
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::int64_t>(buffer_.size(), fileSize_ - offset));
            filled_ = file_.readFullAt(offset, buffer_.data(), want);
        }
        const std::size_t from = static_cast<std::size_t>(offset - start_);
        return std::string_view(buffer_).substr(from, std::min(n, filled_ - from));
    }

    // Exactly `n` bytes at `offset`, or none.
    std::optional<std::string_view> exactly(std::int64_t offset, std::size_t n) {
        std::string_view bytes = at(offset, n);
        if (bytes.size() != n) return std::nullopt;
        return bytes;
    }

    // Where a local header's signature first begins in [from, to), if anywhere.
    std::optional<std::int64_t> localHeaderIn(std::int64_t from, std::int64_t to) {
        const std::int64_t overlap = static_cast<std::int64_t>(kLocalHeader.size()) - 1;
        for (std::int64_t at = from; at < to;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(kPiece, to - at + overlap));
            const std::string_view bytes = this->at(at, n);
            if (bytes.size() < kLocalHeader.size()) return std::nullopt;
            const std::size_t found = bytes.find(kLocalHeader);
            if (found != std::string_view::npos) {
                const std::int64_t place = at + static_cast<std::int64_t>(found);
                return place < to ? std::optional(place) : std::nullopt;
            }
            at += static_cast<std::int64_t>(bytes.size()) - overlap;
        }
        return std::nullopt;
    }

private:
    const File& file_;
    std::int64_t fileSize_;
    const Bounds& bounds_;
    std::string buffer_;
    std::int64_t start_ = 0;
    std::size_t filled_ = 0;
};

// Runs the `compressed` bytes at `from` through `decoder`: they must make one stream that ends
// exactly there and gives exactly the `declared` bytes. An entry that gives less lies about its
// size as much as one that gives more: one unpacker writes what the data gives, another fails. Nothing is
// kept of the output. False when the listing decompressed past its room first, which ends it.
bool decompress(Decoder& decoder, DecompressionBudget& budget, Window& window, std::vector<char>& sink,
                std::int64_t from, std::int64_t compressed, std::int64_t declared) {
    decoder.reset();
    const std::int64_t end = from + compressed;
    std::int64_t at = from;
    std::int64_t given = 0;
    std::string_view input;
    bool holdsOutput = false;
    for (;;) {
        // A filled sink may leave output the decoder still holds: it gives that before it takes
        // more input, and an entry's last input byte may already be taken.
        if (input.empty() && !holdsOutput) {
            if (at >= end) unreadable("an entry's compressed size is not its data's");
            input = window.at(at, static_cast<std::size_t>(std::min<std::int64_t>(kPiece, end - at)));
            if (input.empty()) unreadable("an entry's compressed data cannot be read");
            at += static_cast<std::int64_t>(input.size());
        }
        const Decoder::Step step = decoder.run(input, sink.data(), sink.size(), budget);
        if (step.status == Decoder::Step::pastRoom) return false;
        input.remove_prefix(step.taken);
        given = add_sat(given, static_cast<std::int64_t>(step.given));
        if (given > declared) unreadable("an entry unpacks to more than its headers say");
        if (step.status == Decoder::Step::damaged) unreadable("an entry's compressed data is damaged");
        if (step.status == Decoder::Step::ended) {
            if (!input.empty() || at != end) unreadable("an entry's compressed size is not its data's");
            if (given < declared) unreadable("an entry unpacks to less than its headers say");
            return true;
        }
        if (step.taken == 0 && step.given == 0 && !input.empty())
            unreadable("an entry's compressed data is damaged");
        holdsOutput = step.filled;
    }
}

// One unpacker refuses an archive on several disks and reads a count that differs from the
// disk's as a sign to walk the local headers instead; another reads the directory.
void requireOneDisk(std::uint64_t disk, std::uint64_t directoryDisk, std::uint64_t entriesOnDisk,
                    std::uint64_t entries) {
    if (disk != 0 || directoryDisk != 0) unreadable("the archive spans more than one disk");
    if (entriesOnDisk != entries) unreadable("the end record counts its disk's entries otherwise than all");
}

struct Directory {
    std::int64_t offset = 0; // where the directory begins
    std::int64_t size = 0;
    std::uint64_t entries = 0; // the most entries any end record counts
    std::int64_t endsAt = 0;   // where the record that describes it begins
};

// The zip64 end record the locator before the 32-bit end record points at, if there is a
// locator. The record must lie right before the locator: a reader that looks for it there and
// one that follows the locator find the same.
std::optional<Directory> zip64Directory(const File& file, std::int64_t endOfDirectory, Whereabouts& where) {
    if (endOfDirectory < static_cast<std::int64_t>(kZip64LocatorSize)) return std::nullopt;
    const std::int64_t locatorAt = endOfDirectory - static_cast<std::int64_t>(kZip64LocatorSize);
    auto locator = file.readAt(locatorAt, kZip64LocatorSize);
    if (!locator || locator->substr(0, 4) != kZip64Locator) return std::nullopt;
    where.at("zip64 end locator", locatorAt);
    if (field(*locator, zip64Locator::recordDisk) != 0) unreadable("the archive spans more than one disk");
    const std::uint64_t at = field(*locator, zip64Locator::recordAt);
    if (at > static_cast<std::uint64_t>(locatorAt)) unreadable("the zip64 end record is missing");
    auto record = file.readAt(static_cast<std::int64_t>(at), kZip64EndSize);
    if (!record || record->substr(0, 4) != kZip64End) unreadable("the zip64 end record is missing");
    where.at("zip64 end record", static_cast<std::int64_t>(at));
    const std::uint64_t length = field(*record, zip64End::length);
    if (length > static_cast<std::uint64_t>(locatorAt) ||
        static_cast<std::uint64_t>(locatorAt) - length != at + 12)
        unreadable("the zip64 end record is not where its locator says");
    requireOneDisk(field(*record, zip64End::disk), field(*record, zip64End::directoryDisk),
                   field(*record, zip64End::entriesOnDisk), field(*record, zip64End::entries));
    Directory d;
    d.entries = field(*record, zip64End::entries);
    d.size = saturate_cast<std::int64_t>(field(*record, zip64End::size));
    d.offset = saturate_cast<std::int64_t>(field(*record, zip64End::offset));
    d.endsAt = static_cast<std::int64_t>(at);
    return d;
}

// Where the directory is, as its end records say. The refusals name the record read last, which
// is the one that describes the directory once both are read.
Directory zipDirectory(const File& file, std::int64_t fileSize, Whereabouts& where) {
    // Read back from the end.
    where.at("end of the archive", fileSize);
    if (fileSize < static_cast<std::int64_t>(kEndOfDirectorySize)) unreadable("no central directory");
    const std::int64_t tail = std::min<std::int64_t>(fileSize, kEndOfDirectorySize + kMaxComment);
    auto bytes = file.readAt(fileSize - tail, static_cast<std::size_t>(tail));
    if (!bytes) unreadable("no central directory");
    const std::size_t found = bytes->rfind(kEndOfDirectory, bytes->size() - kEndOfDirectorySize);
    if (found == std::string::npos) unreadable("no central directory");
    const std::string_view end = std::string_view(*bytes).substr(found, kEndOfDirectorySize);
    where.at("end of central directory record", fileSize - tail + static_cast<std::int64_t>(found));

    const std::uint64_t entries = field(end, endRecord::entries);
    requireOneDisk(field(end, endRecord::disk), field(end, endRecord::directoryDisk),
                   field(end, endRecord::entriesOnDisk), entries);
    const std::uint64_t size = field(end, endRecord::size);
    const std::uint64_t offset = field(end, endRecord::offset);
    Directory d{static_cast<std::int64_t>(offset), static_cast<std::int64_t>(size), entries,
                fileSize - tail + static_cast<std::int64_t>(found)};
    if (auto wide = zip64Directory(file, d.endsAt, where)) {
        // One unpacker follows the zip64 record, another any field of the other that is not
        // saturated. The counts may differ: some writers keep only the low 16 bits there.
        if ((size != kSaturated32 && size != static_cast<std::uint64_t>(wide->size)) ||
            (offset != kSaturated32 && offset != static_cast<std::uint64_t>(wide->offset)))
            unreadable("the two end records disagree");
        if (entries != kSaturated16) wide->entries = std::max(wide->entries, entries);
        d = *wide;
    }
    if (d.size > d.endsAt) unreadable("no central directory");
    // One unpacker goes to the directory's offset, another back from its end record by its size;
    // with nothing in front of the archive both find the same directory.
    if (d.offset != d.endsAt - d.size) unreadable("the directory is not where its end record says");
    return d;
}

// Each record of an extra field, in order, as `visit(tag, data)`, up to one that runs past the
// field: the unpackers read no further either.
template <class Visit> void forEachExtraRecord(std::string_view extra, Visit&& visit) {
    constexpr std::size_t kHead = extraRecord::length.at + extraRecord::length.length;
    while (extra.size() >= kHead) {
        const std::uint64_t tag = field(extra, extraRecord::tag);
        const std::size_t length = field(extra, extraRecord::length);
        if (extra.size() - kHead < length) break;
        visit(tag, extra.substr(kHead, length));
        extra.remove_prefix(kHead + length);
    }
}

// Widens the saturated 32-bit `fields` from the extra field's zip64 record, which holds a
// 64-bit value for each saturated field only, in the order given; the unsaturated ones are not in
// it. The same in local and directory headers: that is how the unpackers read it.
void widen(std::string_view extra, std::initializer_list<std::uint64_t*> fields) {
    std::size_t wanted = 0;
    for (const std::uint64_t* slot : fields)
        wanted += *slot == kSaturated32 ? 1 : 0;
    std::optional<std::string_view> values;
    forEachExtraRecord(extra, [&](std::uint64_t tag, std::string_view data) {
        if (tag != extraRecord::kZip64Tag) return;
        // Which one a reader takes is its own choice.
        if (values) unreadable("an entry holds two 64-bit size records");
        values = data;
    });
    if (wanted == 0) return;
    if (!values || values->size() < 8 * wanted) unreadable("an entry's 64-bit sizes are missing");
    std::size_t i = 0;
    for (std::uint64_t* slot : fields) {
        if (*slot == kSaturated32) *slot = platform::loadLittleEndian(*values, 8 * i++, 8);
    }
}

// Whether the extra field holds a Unicode path record (a version, the checksum of the header's
// name, then a name) naming another path than `name`: both unpackers write that name instead, when
// they trust the record.
bool namesAnotherPath(std::string_view extra, std::string_view name) {
    // The version and the checksum come before the name.
    constexpr std::size_t kNameAt = 5;
    bool another = false;
    forEachExtraRecord(extra, [&](std::uint64_t tag, std::string_view data) {
        if (tag == extraRecord::kUnicodePathTag && data.size() >= kNameAt && data.substr(kNameAt) != name)
            another = true;
    });
    return another;
}

struct Entry {
    bool symbolicLink = false;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t localOffset = 0;
};

// One directory entry, its 32-bit fields widened from its zip64 record where saturated.
Entry directoryEntry(std::string_view header, std::string_view extra) {
    Entry e;
    // A link's target is its data; what it writes is a link, no file. Only an entry written on a
    // Unix system has its mode in the high half of the attributes: the unpackers read the same
    // bits of any other as a plain file's.
    constexpr std::uint64_t kUnix = 3, kTypeBits = 0170000, kLink = 0120000;
    e.symbolicLink = (field(header, central::madeBy) >> 8) == kUnix &&
                     ((field(header, central::externalAttributes) >> 16) & kTypeBits) == kLink;
    e.flags = static_cast<std::uint16_t>(field(header, central::flags));
    e.method = static_cast<std::uint16_t>(field(header, central::method));
    e.compressed = field(header, central::compressed);
    e.uncompressed = field(header, central::uncompressed);
    e.localOffset = field(header, central::localOffset);
    widen(extra, {&e.uncompressed, &e.compressed, &e.localOffset});
    return e;
}

// An entry as both its headers place it.
struct Placed {
    bool fileWithData = false;
    bool symbolicLink = false; // a link with a target
    std::uint16_t method = 0;
    bool described = false; // its sizes follow its data
    std::int64_t dataStart = 0;
    std::int64_t compressed = 0;
    std::int64_t declared = 0; // the larger of the sizes its headers give
};

class ZipReader {
public:
    ZipReader(const File& file, std::int64_t fileSize, const Directory& d, const Bounds& bounds,
              Whereabouts& where)
        : file_(file), d_(d), bounds_(bounds), where_(where), directory_(file, fileSize, bounds),
          data_(file, fileSize, bounds), budget_(bounds, fileSize), stays_(bounds) {}

    Counted list() {
        std::int64_t declared = 0;
        // What stays: a path once, at its largest copy; a folder's or a link's data is no file, but
        // a link takes a block.
        walk([&](const Placed& p, std::string_view name) {
            if (name.ends_with('/'))
                stays_.folder(name);
            else if (p.symbolicLink)
                stays_.symbolicLink(name);
            else
                declared = add_sat(declared, stays_.file(name, p.fileWithData ? p.declared : 0));
            return true;
        });
        if (!pastRoom(bounds_, declared))
            walk([&](const Placed& p, std::string_view) { return checkData(p); });
        return Counted{declared, stays_.onDisk(), stays_.entries(), budget_.total(), budget_.pastRoom()};
    }

private:
    // Every entry the directory lists, in its order, each checked against its local header, until
    // `visit` says to stop (false). False when it stopped.
    template <class Visit> bool walk(Visit&& visit) {
        spans_.clear();
        std::uint64_t found = 0;
        std::int64_t at = d_.offset;
        for (; d_.endsAt - at >= static_cast<std::int64_t>(kDirectoryEntrySize);) {
            where_.at(kCentralRecord, at);
            const std::string_view header = directory_.at(at, kDirectoryEntrySize);
            if (header.size() < kDirectoryEntrySize || header.substr(0, 4) != kDirectoryEntry) break;
            const std::size_t nameLength = field(header, central::nameLength);
            const std::size_t extraLength = field(header, central::extraLength);
            const std::size_t commentLength = field(header, central::commentLength);
            const std::int64_t length =
                static_cast<std::int64_t>(kDirectoryEntrySize + nameLength + extraLength + commentLength);
            if (d_.endsAt - at < length) unreadable("a directory entry is cut short");
            // Copied: reading the name and the extra field may move the window.
            const std::string headerBytes(header);
            const auto name =
                directory_.exactly(at + static_cast<std::int64_t>(kDirectoryEntrySize), nameLength);
            if (!name) unreadable("a directory entry is cut short");
            const std::string nameBytes(*name);
            where_.named(nameBytes);
            auto extra = directory_.exactly(at + static_cast<std::int64_t>(kDirectoryEntrySize + nameLength),
                                            extraLength);
            if (!extra) unreadable("a directory entry is cut short");
            if (namesAnotherPath(*extra, nameBytes)) unreadable("an entry's Unicode name is not its name");
            if (!visit(place(directoryEntry(headerBytes, *extra), nameBytes, at), nameBytes)) return false;
            at += length;
            ++found;
        }
        // Where the next entry it counts should have been.
        where_.at(kCentralRecord, at);
        if (found < d_.entries) unreadable("the directory lists fewer entries than it counts");
        requireNothingBetween();
        return true;
    }

    // Nothing an unpacker walking the local headers could take for one more entry: taken in the
    // order they lie in, each entry begins where the one before ends (but for its descriptor), the
    // first where the archive does, and the directory right after the last.
    void requireNothingBetween() {
        const std::string_view between = "entries the directory does not list, or entries that overlap";
        if (!std::is_sorted(spans_.begin(), spans_.end())) std::sort(spans_.begin(), spans_.end());
        const std::int64_t first = spans_.empty() ? d_.offset : spans_.front().start;
        if (const auto unlisted = data_.localHeaderIn(0, first)) {
            where_.at(kLocalRecord, *unlisted);
            if (const auto name = nameAt(*unlisted, kLocalHeaderSize, local::nameLength)) where_.named(*name);
            unreadable("an entry the directory does not list");
        }
        std::int64_t next = first;
        for (const Span& span : spans_) {
            if (span.start < next || span.start - next > kMaxGap) {
                // Only a refusal reads the name back: the walk over the entries stays free of it.
                where_.at(kLocalRecord, span.start);
                if (const auto name = nameAt(span.listedAt, kDirectoryEntrySize, central::nameLength))
                    where_.named(*name);
                unreadable(between);
            }
            next = span.end;
        }
        where_.at("central directory", d_.offset);
        if (d_.offset < next || d_.offset - next > kMaxGap) unreadable(between);
    }

    // The name in the record at `at` whose fixed part is `size` bytes, its length in `length`.
    std::optional<std::string> nameAt(std::int64_t at, std::size_t size, Field length) {
        const auto header = file_.readAt(at, size);
        if (!header) return std::nullopt;
        return file_.readAt(at + static_cast<std::int64_t>(size), field(*header, length));
    }

    // Where the entry's data lies and what its headers declare; notes the span it takes.
    Placed place(const Entry& e, std::string_view name, std::int64_t listedAt) {
        if ((e.flags & kEncrypted) != 0) unreadable("an entry is encrypted");
        const std::int64_t at = saturate_cast<std::int64_t>(e.localOffset);
        where_.at(kLocalRecord, at);
        where_.named(name);
        const auto header = data_.exactly(at, kLocalHeaderSize);
        if (!header || header->substr(0, 4) != kLocalHeader) unreadable("an entry's local header is missing");
        Entry local;
        local.flags = static_cast<std::uint16_t>(field(*header, local::flags));
        local.method = static_cast<std::uint16_t>(field(*header, local::method));
        local.compressed = field(*header, local::compressed);
        local.uncompressed = field(*header, local::uncompressed);
        const std::size_t nameLength = field(*header, local::nameLength);
        const std::size_t extraLength = field(*header, local::extraLength);
        // One unpacker writes the local header's name, another the directory's.
        const auto localName = data_.exactly(at + static_cast<std::int64_t>(kLocalHeaderSize), nameLength);
        if (!localName) unreadable("an entry's local header is cut short");
        if (*localName != name) unreadable("an entry's two headers disagree on its name");
        auto extra =
            data_.exactly(at + static_cast<std::int64_t>(kLocalHeaderSize + nameLength), extraLength);
        if (!extra) unreadable("an entry's local header is cut short");
        if (namesAnotherPath(*extra, name)) unreadable("an entry's Unicode name is not its name");
        widen(*extra, {&local.uncompressed, &local.compressed});

        Placed p;
        p.method = e.method;
        p.described = (local.flags & kDescribed) != 0;
        p.dataStart = at + static_cast<std::int64_t>(kLocalHeaderSize + nameLength + extraLength);
        p.compressed = saturate_cast<std::int64_t>(e.compressed);
        p.declared = std::max(saturate_cast<std::int64_t>(e.uncompressed),
                              saturate_cast<std::int64_t>(local.uncompressed));
        p.fileWithData = p.declared > 0 && !e.symbolicLink;
        p.symbolicLink = p.declared > 0 && e.symbolicLink;
        if ((local.flags & kEncrypted) != 0) unreadable("an entry is encrypted");
        if (local.method != e.method) unreadable("an entry's two headers disagree on its compression");
        // With a data descriptor the local header's sizes may be left empty; the directory's count.
        if (!p.described && (local.compressed != e.compressed || local.uncompressed != e.uncompressed))
            unreadable("an entry's two headers disagree on its size");
        if (e.symbolicLink && p.declared > kMaxLinkData) unreadable("a link holds more than a path");
        if (p.compressed > d_.offset - p.dataStart) unreadable("an entry runs past the archive's data");
        if (e.method != kStored && e.method != kDeflated && e.method != kBzip2)
            unreadable(fmt::format("an entry uses compression method {}", e.method));
        if (e.method == kStored && p.compressed > p.declared)
            unreadable("an entry unpacks to more than its headers say");
        if (e.method == kStored && p.compressed < p.declared)
            unreadable("an entry unpacks to less than its headers say");
        spans_.push_back({at, p.dataStart + p.compressed, listedAt});
        return p;
    }

    // Whether the entry's data gives what its headers declare and ends where they say. False when
    // the listing decompressed past its room first.
    bool checkData(const Placed& p) {
        switch (p.method) {
        case kStored:
            if (p.described && holdsItsDescriptor(p))
                unreadable("an entry's stored data holds a data descriptor");
            return true;
        case kDeflated:
            return decompress(inflater_, budget_, data_, sink_, p.dataStart, p.compressed, p.declared);
        case kBzip2:
            return decompress(bunzipper_, budget_, data_, sink_, p.dataStart, p.compressed, p.declared);
        }
        return true;
    }

    // Whether stored data whose sizes follow it holds a record an unpacker that streams it could
    // take for its descriptor, end it there and read what follows as entries: the signature, then
    // the checksum of the data so far or its length so far.
    bool holdsItsDescriptor(const Placed& p) {
        const std::int64_t end = p.dataStart + p.compressed;
        const std::size_t overlap = kDataDescriptor.size() - 1;
        uLong crc = crc32(0, nullptr, 0);
        for (std::int64_t at = p.dataStart; at < end;) {
            const std::string_view bytes =
                data_.at(at, static_cast<std::size_t>(std::min<std::int64_t>(
                                 kPiece, end - at + static_cast<std::int64_t>(overlap))));
            if (bytes.size() <= overlap) return false;
            // The places a signature may begin here; the rest comes again with the next piece.
            const std::size_t scanned =
                static_cast<std::size_t>(std::min<std::int64_t>(bytes.size() - overlap, end - at));
            std::size_t summed = 0;
            for (std::size_t found = bytes.find(kDataDescriptor); found < scanned;
                 found = bytes.find(kDataDescriptor, found + 1)) {
                crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + summed),
                            static_cast<uInt>(found - summed));
                summed = found;
                const std::int64_t place = at + static_cast<std::int64_t>(found);
                if (looksLikeItsDescriptor(place, static_cast<std::uint32_t>(crc),
                                           static_cast<std::uint64_t>(place - p.dataStart)))
                    return true;
            }
            crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + summed),
                        static_cast<uInt>(scanned - summed));
            at += static_cast<std::int64_t>(scanned);
        }
        return false;
    }

    bool looksLikeItsDescriptor(std::int64_t at, std::uint32_t crc, std::uint64_t length) {
        char bytes[8];
        const std::size_t got = file_.readFullAt(at + 4, bytes, sizeof bytes);
        const std::string_view fields(bytes, got);
        if (got >= 4 && field(fields, descriptor::crc) == crc) return true;
        // The 64-bit form's size begins with the same low 32 bits, so this finds it too.
        return got >= 8 && field(fields, descriptor::compressed) == (length & kSaturated32);
    }

    const File& file_;
    Directory d_;
    const Bounds& bounds_;
    Whereabouts& where_;
    Window directory_;
    Window data_;
    DecompressionBudget budget_;
    WhatStays stays_;
    Decoder inflater_{Codec::rawDeflate};
    Decoder bunzipper_{Codec::bzip2};
    std::vector<char> sink_ = std::vector<char>(kPiece);
    // Where each entry's local header begins and its data ends, and where the directory lists it.
    struct Span {
        std::int64_t start;
        std::int64_t end;
        std::int64_t listedAt;
        auto operator<=>(const Span&) const = default;
    };
    std::vector<Span> spans_;
};

} // namespace

Counted zipListing(const File& file, const Bounds& bounds, Whereabouts& where) {
    const auto fileSize = file.size();
    if (!fileSize) unreadable("not a regular file");
    ZipReader reader(file, *fileSize, zipDirectory(file, *fileSize, where), bounds, where);
    return reader.list();
}

} // namespace pelkit::listing
