// The decompressor's bound: whatever room the volume leaves, a listing decompresses at most a
// hundred times the archive's own size (and at least a floor) before it refuses the archive as a
// bomb, and a stop ends its work at the next piece.

#include "PelKit/Update/Archive/Decompressor.hpp"

#include "Platform/Errors.hpp"
#include "Support/ArchiveBuilder.hpp"
#include "Support/ListingOutcome.hpp"
#include "Support/TempDir.hpp"
#include "Support/ZipBytes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

using namespace pelkit;
using pelsupport::fileUrl;
using pelsupport::tarBlocks;
using pelsupport::tarHeader;
using pelsupport::tarOctal;
using pelsupport::TempDir;
using pelsupport::writeText;
namespace fs = std::filesystem;
using listingoutcome::reported;
using listingoutcome::unreadable;
using pelsupport::base256;
using pelsupport::bzip2Stream;
using pelsupport::endBlocks;
using pelsupport::gzipMember;
using pelsupport::oldSparseHeader;
using pelsupport::Pack;
using pelsupport::repeated;
using pelsupport::sparseExtensions;
using pelsupport::zeros;

namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
constexpr std::int64_t kTiB = std::int64_t{1} << 40;

const std::string kBomb =
    "UNS_ARCHIVE_FORMAT the archive decompresses to more than 100 times its own size: refused as a bomb";
const std::string kPlistEntry =
    tarHeader("Foo.app/Contents/Info.plist", tarOctal(9, 12), '0') + tarBlocks("<plist/>\n");

ArchiveFormat formatOf(const std::string& bytes) {
    if (bytes.starts_with("PK")) return ArchiveFormat::zip;
    return bytes.starts_with("BZh") ? ArchiveFormat::tbz : ArchiveFormat::targz;
}

// `mebibytes` of zeros as one entry's data, in pieces of 64 MiB: GiBs in a few KB.
std::string zerosOf(Pack pack, std::int64_t mebibytes) {
    static const std::string gzip64 = gzipMember(zeros(64 * kMiB));
    static const std::string bzip64 = bzip2Stream(zeros(64 * kMiB));
    const std::string& piece = pack == Pack{gzipMember} ? gzip64 : bzip64;
    std::string out;
    for (std::int64_t i = 0; i < mebibytes / 64; ++i)
        out += piece;
    return out + (mebibytes % 64 != 0 ? pack(zeros(mebibytes % 64 * kMiB)) : "");
}

// Pseudo-random bytes: data no compressor shrinks.
std::string noise(std::size_t n) {
    std::string out(n, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(out.data() + i, &x, 8);
    }
    return out;
}

} // namespace

// Archives of a few hundred KB that would keep a listing bounded by the room alone busy for
// minutes on a volume with a TiB free: each is refused once the work passes its bound, having done
// that much work and one piece more, no less and no more.
TEST(Decompressor, ABombIsRefusedOnceItsWorkPassesAHundredTimesItsSize) {
    TempDir dir("pel-decompressor");
    struct Row {
        std::string name;
        std::string bytes;
    };
    std::vector<Row> rows;
    for (const Pack pack : {Pack{gzipMember}, Pack{bzip2Stream}}) {
        // gzip gives at most about a thousand to one, bzip2 far more: each shape as large as the
        // format lets it be in well under a MiB.
        const bool bzip2 = pack == Pack{bzip2Stream};
        const std::string suffix = bzip2 ? "Bzip2" : "Gzip";
        // Long link names at the most the unpacker reads, 1 MiB each.
        std::string longLinks;
        const std::string longLinkData = pack(std::string(kMiB, 'k'));
        for (int i = 0; i < 200; ++i)
            longLinks += pack(tarHeader("././@LongLink", tarOctal(kMiB, 12), 'K')) + longLinkData +
                         pack(tarHeader(fmt::format("Foo.app/link{}", i), tarOctal(0, 12), '2'));
        rows.push_back({"LongLinkNames" + suffix, longLinks + pack(kPlistEntry + endBlocks())});

        rows.push_back(
            {"OldSparseBlocks" + suffix, pack(oldSparseHeader("Foo.app/sparse")) +
                                             repeated(pack, sparseExtensions(false), bzip2 ? 1024 : 200)});

        std::string empties;
        for (int i = 0; i < 2048; ++i)
            empties += tarHeader("Foo.app/Contents/empty", tarOctal(0, 12), '0');
        rows.push_back({"EmptyHeadersOfOneName" + suffix, repeated(pack, empties, bzip2 ? 1024 : 200)});

        const std::int64_t copy = bzip2 ? 1024 : 64; // MiB
        std::string copies;
        for (int i = 0; i < (bzip2 ? 16 : 4); ++i)
            copies += pack(tarHeader("Foo.app/Contents/MacOS/Foo", tarOctal(copy * kMiB, 12), '0')) +
                      zerosOf(pack, copy);
        rows.push_back({"CopiesOfOnePath" + suffix, copies + pack(endBlocks())});

        rows.push_back({"FolderListing" + suffix, pack(tarHeader("Foo.app/", base256(8 * kGiB), 'D')) +
                                                      zerosOf(pack, bzip2 ? 8 * 1024 : 256) +
                                                      pack(endBlocks())});
    }
    zipbytes::Member inflated = zipbytes::deflatedMember("Foo.app/Contents/MacOS/Foo", zeros(256 * kMiB));
    rows.push_back({"ZipEntry", zipbytes::zipOf({inflated})});

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_LT(row.bytes.size(), std::size_t{1} << 20);
        const fs::path file = dir / row.name;
        writeText(file, row.bytes);
        const auto r = reported(file, formatOf(row.bytes), kTiB);
        EXPECT_EQ(r.outcome, kBomb);
        const std::int64_t limit = listing::bombLimit(static_cast<std::int64_t>(row.bytes.size()));
        EXPECT_EQ(limit, listing::kBombFloor);
        EXPECT_GT(r.decompressed, limit);
        EXPECT_LE(r.decompressed, limit + listing::kPiece);
    }
}

// The bound is the larger of the floor and a hundred times the archive's own size: 200 MiB of
// zeros in a few hundred KB pass the floor, and the same archive grown to 2.5 MiB is a hundredfold
// within it.
TEST(Decompressor, TheBoundIsTheFloorOrAHundredTimesTheArchive) {
    TempDir dir("pel-decompressor");
    const std::string tar = tarHeader("Foo.app/Contents/MacOS/Foo", tarOctal(200 * kMiB, 12), '0');
    const std::string compressed = gzipMember(tar) + zerosOf(gzipMember, 200) + gzipMember(endBlocks());
    const struct {
        std::string name;
        std::size_t size;
        std::string expected;
    } rows[] = {
        {"Small", compressed.size(), kBomb},
        {"OneMiB", std::size_t{1} << 20, kBomb},
        {"TwoAndAHalfMiB", std::size_t{5} << 19, std::to_string(200 * kMiB)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_GE(row.size, compressed.size());
        // Zeros after the last member are read as the unpackers read them: nothing.
        writeText(dir / "zeros.tar.gz",
                  compressed + zeros(static_cast<std::int64_t>(row.size - compressed.size())));
        EXPECT_EQ(reported(dir / "zeros.tar.gz", ArchiveFormat::targz, kTiB).outcome, row.expected);
    }
}

// Releases come nowhere near the bound: hundreds of MiB of data no compressor shrinks are counted.
TEST(Decompressor, AnArchiveOfHardToCompressDataIsCounted) {
    TempDir dir("pel-decompressor");
    const std::int64_t size = 256 * kMiB;
    const std::string tar = tarHeader("Foo.app/Contents/MacOS/Foo", tarOctal(size, 12), '0') +
                            noise(static_cast<std::size_t>(size)) + kPlistEntry + endBlocks();
    writeText(dir / "noise.tar.gz", pelsupport::gzipMemberAt(tar, 1));
    const auto r = reported(dir / "noise.tar.gz", ArchiveFormat::targz, kTiB);
    EXPECT_EQ(r.outcome, std::to_string(size + 9));
    EXPECT_GE(r.decompressed, size);
}

// With no room to bound it (the free space unreadable), a metadata header larger than any release
// holds is refused, its data never decompressed.
TEST(Decompressor, MetadataPastTheHoldIsRefusedWithoutARoom) {
    TempDir dir("pel-decompressor");
    const std::int64_t past = (std::int64_t{64} << 20) + 1;
    for (const char type : {'K', 'L', 'x', 'g'}) {
        SCOPED_TRACE(std::string(1, type));
        const std::string bytes = gzipMember(tarHeader("././@LongLink", tarOctal(past, 12), type)) +
                                  zerosOf(gzipMember, 65) +
                                  gzipMember(zeros(512) + kPlistEntry + endBlocks());
        writeText(dir / "meta.tar.gz", bytes);
        const auto r = reported(dir / "meta.tar.gz", ArchiveFormat::targz, std::nullopt);
        EXPECT_EQ(r.outcome, unreadable("an extended header or long name of more than 1 MiB"));
        EXPECT_LT(r.decompressed, kMiB);
    }
}

// A stop ends the work at the next piece: nothing is decompressed after the piece during which it
// was asked for, however much the input already read still holds.
TEST(Decompressor, AStopEndsTheWorkAtTheNextPiece) {
    TempDir dir("pel-decompressor");
    for (const Pack pack : {Pack{gzipMember}, Pack{bzip2Stream}}) {
        SCOPED_TRACE(pack == Pack{gzipMember} ? "gzip" : "bzip2");
        const std::string bytes =
            pack(tarHeader("Foo.app/Contents/MacOS/Foo", tarOctal(kGiB, 12), '0')) + zerosOf(pack, 1024);
        writeText(dir / "stop", bytes);
        std::stop_source stop;
        std::int64_t decompressed = 0;
        std::int64_t atStop = -1;
        listing::Bounds bounds;
        bounds.stop = stop.get_token();
        bounds.onDecompressed = [&](std::int64_t total) {
            decompressed = total;
            // Past the header, inside the entry's data.
            if (atStop < 0 && total > 4 * kMiB) {
                atStop = total;
                stop.request_stop();
            }
        };
        EXPECT_THROW(listing::read(fileUrl(dir / "stop"), formatOf(bytes), bounds), platform::Cancelled);
        EXPECT_EQ(decompressed, atStop);
    }
}
