// The decompressor's bound by the room: the bytes a listing decompresses stay within the room
// whatever metadata the archive declares, in one header or in many.

#include "PelKit/Update/Archive/ArchiveFormat.hpp"
#include "PelKit/Update/Archive/ListingInternal.hpp"

#include "Platform/Errors.hpp"
#include "Support/ArchiveBuilder.hpp"
#include "Support/ListingOutcome.hpp"
#include "Support/TempDir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using namespace pelkit;
using pelsupport::fileUrl;
using pelsupport::tarBlocks;
using pelsupport::tarHeader;
using pelsupport::tarOctal;
using pelsupport::TempDir;
using pelsupport::writeText;
namespace fs = std::filesystem;
using Format = ArchiveFormat;
using listingoutcome::isUnreadable;
using pelsupport::base256;
using pelsupport::bzip2Stream;
using pelsupport::endBlocks;
using pelsupport::gzipMember;
using pelsupport::oldSparseHeader;
using pelsupport::Pack;
using pelsupport::repeated;
using pelsupport::sparseExtensions;
using pelsupport::withFields;
using pelsupport::zeros;

namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
constexpr std::int64_t kRoom = 4 * kMiB;

std::string regular(const std::string& name, const std::string& data) {
    return tarHeader(name, tarOctal(data.size(), 12), '0') + tarBlocks(data);
}

const std::string kPlist = "<plist><dict/></plist>\n";
const std::string kPlistEntry = regular("Foo.app/Contents/Info.plist", kPlist);

struct Work {
    std::string outcome;
    std::int64_t decompressed = 0;
    std::vector<std::int64_t> reported; // what onDecompressed was told, in order
};

// The listing with what it reports of its work: a refused listing's decompressed bytes are the
// last total it told its hook.
Work listed(const fs::path& file, Format format, std::optional<std::int64_t> room,
            std::function<void(std::int64_t)> also = {}) {
    Work work;
    listing::Bounds bounds;
    bounds.room = room;
    bounds.onDecompressed = [&](std::int64_t total) {
        work.reported.push_back(total);
        if (also) also(total);
    };
    try {
        const listing::Result result = listing::read(fileUrl(file), format, bounds);
        work.outcome = result.bytes ? std::to_string(*result.bytes) : "none";
        work.decompressed = result.decompressed;
    } catch (const PelError& e) {
        work.outcome = std::string(rawValue(e.code())) + " " + listingoutcome::withoutPlace(e.message());
        work.decompressed = work.reported.empty() ? 0 : work.reported.back();
    }
    return work;
}

// Refused, or a count past the room; and never more decompressed than the room and one piece. It
// read a header at least, and said so as it went.
void expectBoundedByTheRoom(const Work& work, std::int64_t room) {
    if (!isUnreadable(work.outcome)) {
        ASSERT_NE(work.outcome, "none");
        EXPECT_GT(std::stoll(work.outcome), room) << work.outcome;
    }
    EXPECT_LE(work.decompressed, room + listing::kMostPastRoom);
    EXPECT_GE(work.decompressed, 512);
    ASSERT_FALSE(work.reported.empty());
    EXPECT_TRUE(std::is_sorted(work.reported.begin(), work.reported.end()));
    EXPECT_LE(work.reported.back(), work.decompressed);
}

// The metadata headers an archive can fill with GiBs: `header` followed by data that reads as
// what the header says for as long as it lasts.
struct Metadata {
    std::string name;
    std::function<std::string(std::int64_t declared, const std::string& sizeField)> header;
    std::function<std::string(std::int64_t declared)> firstMebibyte; // the rest repeats `filler`
    char filler;
    // What follows each of many such headers so that each belongs to an entry; empty: none.
    std::function<std::string(int i)> entryAfter;
};

// A record as long as the header's data, so that a reader goes on through it.
std::string longRecord(std::int64_t declared, char filler) {
    const std::string head = std::to_string(declared) + " comment=";
    std::string first = head + std::string(static_cast<std::size_t>(kMiB) - head.size(), filler);
    if (declared == kMiB) first.back() = '\n';
    return first;
}

const std::vector<Metadata>& metadataKinds() {
    static const std::vector<Metadata> kinds = {
        {"LongLinkName",
         [](std::int64_t, const std::string& size) { return tarHeader("././@LongLink", size, 'K'); },
         [](std::int64_t) { return std::string(kMiB, 'k'); }, 'k',
         [](int i) {
             return withFields(tarHeader(fmt::format("Foo.app/link{}", i), tarOctal(0, 12), '2'),
                               {{157, "Info.plist"}});
         }},
        {"LongName",
         [](std::int64_t, const std::string& size) { return tarHeader("././@LongLink", size, 'L'); },
         [](std::int64_t) { return std::string(kMiB, 'n'); }, 'n',
         [](int) { return tarHeader("short", tarOctal(0, 12), '0'); }},
        {"Extended",
         [](std::int64_t, const std::string& size) { return tarHeader("PaxHeaders/f", size, 'x'); },
         [](std::int64_t declared) { return longRecord(declared, 'c'); }, 'c',
         [](int i) { return tarHeader(fmt::format("Foo.app/empty{}", i), tarOctal(0, 12), '0'); }},
        {"Global", [](std::int64_t, const std::string& size) { return tarHeader("GlobalHead", size, 'g'); },
         [](std::int64_t declared) { return longRecord(declared, 'g'); }, 'g', nullptr},
        {"FolderListing",
         [](std::int64_t, const std::string& size) { return tarHeader("Foo.app/", size, 'D'); },
         [](std::int64_t) {
             std::string listing;
             while (listing.size() < static_cast<std::size_t>(kMiB))
                 listing += std::string("Yfile", 5) + std::string(1, '\0');
             listing.resize(kMiB);
             return listing;
         },
         '\0', nullptr},
    };
    return kinds;
}

// One header declaring `declared` bytes (base 256), then `mebibytes` of its data: less than it
// declares, so an archive of a few KB.
std::string oneHeader(const Metadata& kind, Pack pack, std::int64_t declared, std::int64_t mebibytes) {
    return pack(kind.header(declared, base256(declared))) + pack(kind.firstMebibyte(declared)) +
           repeated(pack, std::string(kMiB, kind.filler), mebibytes - 1);
}

// `count` headers of a mebibyte of data each, each within the room, together well past it; then
// an entry with data and the end.
std::string manyHeaders(const Metadata& kind, Pack pack, int count) {
    const std::string data = pack(kind.firstMebibyte(kMiB));
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += pack(kind.header(kMiB, tarOctal(kMiB, 12))) + data;
        if (kind.entryAfter) out += pack(kind.entryAfter(i));
    }
    return out + pack(kPlistEntry + endBlocks());
}

} // namespace

// However much metadata an archive declares or holds, alone or in many headers each within the
// room, a listing bounded by the room decompresses at most the room and one piece, and ends
// refused or past the room.
TEST(DecompressorRoom, MetadataIsDecompressedOnlyWithinTheRoom) {
    TempDir dir("pel-decompressor-room");
    struct Row {
        std::string name;
        std::string bytes;
    };
    std::vector<Row> rows;
    for (const bool gzip : {true, false}) {
        const Pack pack = gzip ? Pack{gzipMember} : Pack{bzip2Stream};
        const std::string suffix = gzip ? "Gzip" : "Bzip2";
        for (const Metadata& kind : metadataKinds()) {
            rows.push_back({kind.name + "Declaring8GiB" + suffix, oneHeader(kind, pack, 8 * kGiB, 64)});
            rows.push_back({kind.name + "Many" + suffix, manyHeaders(kind, pack, 64)});
        }
        // One sparse entry whose map goes on for 64 MiB, and 64 entries of a mebibyte of map each.
        const std::string chain = pack(sparseExtensions(false));
        std::string longChain = pack(oldSparseHeader("Foo.app/sparse"));
        for (int i = 0; i < 64; ++i)
            longChain += chain;
        rows.push_back({"OldSparseChain" + suffix, longChain + pack(kPlistEntry + endBlocks())});
        const std::string endingChain = pack(sparseExtensions(true));
        std::string manyChains;
        for (int i = 0; i < 64; ++i)
            manyChains += pack(oldSparseHeader(fmt::format("Foo.app/sparse{}", i))) + endingChain;
        rows.push_back({"OldSparseChainsMany" + suffix, manyChains + pack(kPlistEntry + endBlocks())});
        // Every kind at once, each within the room.
        std::string mixed;
        for (const Metadata& kind : metadataKinds())
            mixed += pack(kind.header(kMiB, tarOctal(kMiB, 12))) + pack(kind.firstMebibyte(kMiB)) +
                     (kind.entryAfter ? pack(kind.entryAfter(0)) : "");
        std::string allKinds;
        for (int i = 0; i < 4; ++i)
            allKinds += mixed + pack(oldSparseHeader(fmt::format("Foo.app/sparse{}", i))) + endingChain;
        rows.push_back({"EveryKindMany" + suffix, allKinds + pack(kPlistEntry + endBlocks())});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_LT(row.bytes.size(), std::size_t{1} << 20);
        const fs::path file = dir / (row.name + (row.bytes.starts_with("BZh") ? ".tbz" : ".tar.gz"));
        writeText(file, row.bytes);
        expectBoundedByTheRoom(
            listed(file, row.bytes.starts_with("BZh") ? Format::tbz : Format::targz, kRoom), kRoom);
    }
}

// An archive met in the field: a long link name declaring 8 GiB whose data is 8 GiB of zeros in a
// few KB of bzip2 streams, then a bundle's Info.plist.
TEST(DecompressorRoom, ALongLinkNameOfGiBsOfZerosIsBoundedByTheRoom) {
    TempDir dir("pel-decompressor-room");
    std::string bytes = bzip2Stream(tarHeader("././@LongLink", base256(8 * kGiB), 'K'));
    bytes += repeated(bzip2Stream, zeros(64 * kMiB), 128);
    bytes += bzip2Stream(withFields(tarHeader("Foo.app/Contents/link", tarOctal(0, 12), '2'), {}) +
                         kPlistEntry + endBlocks());
    ASSERT_LT(bytes.size(), std::size_t{16} << 10);
    writeText(dir / "field.tbz", bytes);
    for (const std::int64_t room : {kRoom, std::int64_t{0}}) {
        SCOPED_TRACE(room);
        expectBoundedByTheRoom(listed(dir / "field.tbz", Format::tbz, room), room);
    }
}
