// What archives unpack to. Extraction against the listing, hostile archives included, is in the
// installer's tests (ListedExtractionTests.cpp, ListingHostileTests.cpp).

#include "PelKit/Update/Archive/Listing.hpp"

#include "Support/ArchiveBuilder.hpp"
#include "Support/FakeTools.hpp"
#include "Support/ListingOutcome.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

using namespace pelkit;
using pelsupport::FakeTools;
using pelsupport::fileUrl;
using pelsupport::readText;
using pelsupport::TempDir;
using pelsupport::writeText;
namespace fs = std::filesystem;
using Format = ArchiveFormat;
using listingoutcome::outcome;
using listingoutcome::unreadable;

namespace {

using pelsupport::tarBlocks;
using pelsupport::tarHeader;
using pelsupport::tarOctal;

// The real gzip over `bytes`.
fs::path gzipped(const TempDir& dir, const std::string& name, const std::string& bytes) {
    // The bytes go to a sibling "<name>.raw" file first, since the gzip helper compresses one file
    // into another; reusing a name overwrites both files.
    writeText(dir / (name + ".raw"), bytes);
    return pelsupport::gzipFile(dir / (name + ".raw"), dir / name);
}

} // namespace

// Every archive here is built from one tree, so each readable one must add up to that tree's
// regular-file byte total however its bytes are laid out. A wrong format or a missing file gives
// "none", and a broken zip gives its reason.
TEST(Listing, ListingsAddUpWhatTheArchiveUnpacksTo) {
    TempDir dir("pel-listing");
    const fs::path tree = pelsupport::packableFooTree(dir / "tree");
    const std::int64_t files = pelsupport::regularFileBytes(tree);
    const fs::path zip = pelsupport::buildZip(tree, dir / "Foo.zip");
    const fs::path tarGz = pelsupport::buildTarGz(tree, dir / "Foo.tar.gz");
    const fs::path tarBz2 = pelsupport::buildTarBz2(tree, dir / "Foo.tar.bz2");
    // Stops the test at once if the zip reaches 100,000 bytes, before any case is checked.
    ASSERT_LT(fs::file_size(zip), 100'000u);

    // Bytes in front of a zip move its offsets: the directory is then in two places.
    writeText(dir / "Stub.zip", "#!/bin/sh\nexit 0\n" + readText(zip));
    // A zip whose sizes all sit in 64-bit fields.
    pelsupport::runRealTool(
        {*FakeTools::realTool("zip"), "-q", "-r", "-y", "-fz", (dir / "Wide.zip").string(), "."}, tree);
    // One tar split over two gzip members (nearly every header in the second), and a gzip file
    // with zeros after its member.
    pelsupport::runRealTool(
        {*FakeTools::realTool("tar"), "-cf", (dir / "plain.tar").string(), "-C", tree.string(), "."});
    const std::string tarBytes = readText(dir / "plain.tar");
    // 1024 bytes is two 512-byte tar blocks, so the first gzip member ends on a block boundary and
    // the count must carry on into the second member.
    const std::string half1 = readText(gzipped(dir, "a.gz", tarBytes.substr(0, 1024)));
    const std::string half2 = readText(gzipped(dir, "b.gz", tarBytes.substr(1024)));
    // Joining the two .gz files gives one file of two gzip members, which gzip readers unpack as
    // one stream of the joined contents.
    writeText(dir / "Members.tar.gz", half1 + half2);
    // The same halves as two bzip2 streams one after the other.
    writeText(dir / "a.raw", tarBytes.substr(0, 1024));
    writeText(dir / "b.raw", tarBytes.substr(1024));
    // The shell receives bzip2's path as $0 and runs in dir, so the first stream is written and
    // the second appended to the same file.
    pelsupport::runRealTool({*FakeTools::realTool("sh"), "-c",
                             "\"$0\" -c a.raw > Streams.tar.bz2 && \"$0\" -c b.raw >> Streams.tar.bz2",
                             *FakeTools::realTool("bzip2")},
                            dir.path());
    // 1024 zero bytes follow the gzip member; they are not a member, and the listing must still
    // give the full total.
    writeText(dir / "Trailing.tar.gz", readText(tarGz) + std::string(1024, '\0'));

    struct Case {
        std::string name;
        fs::path file;
        Format format;
        std::string expected;
    };
    const std::string all = std::to_string(files);
    const Case cases[] = {
        {"Zip", zip, Format::zip, all},
        {"ZipWithStub", dir / "Stub.zip", Format::zip,
         unreadable("the directory is not where its end record says")},
        {"Zip64", dir / "Wide.zip", Format::zip, all},
        {"TarGz", tarGz, Format::targz, all},
        {"TarBz2", tarBz2, Format::tbz, all},
        {"GzipMembers", dir / "Members.tar.gz", Format::targz, all},
        {"Bzip2Streams", dir / "Streams.tar.bz2", Format::tbz, all},
        {"GzipTrailingZeros", dir / "Trailing.tar.gz", Format::targz, all},
        {"Package", zip, Format::pkg, "none"},
        {"Unknown", zip, Format::unknown, "none"},
        {"NoZipDirectory", tarGz, Format::zip, unreadable("no central directory")},
        {"Missing", dir / "none.zip", Format::zip, "none"},
    };
    // SCOPED_TRACE names the failing case, and EXPECT_EQ lets the loop go on to the rest.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.file, c.format), c.expected);
    }
}

TEST(Listing, HostileTarHeadersDeclareWhatTheyClaim) {
    TempDir dir("pel-listing");
    constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;
    constexpr std::uint64_t kOctalMost = 077777777777; // eleven octal digits: just under 8 GiB
    // A set high bit on the first byte marks a base-256 size; bytes 4 to 11 hold it big-endian.
    // For 3 TiB = 3 << 40, only i = 2 gives a nonzero shift result, so byte 6 is 0x03 and the rest
    // stay zero.
    std::string base256(12, '\0');
    base256[0] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i)
        base256[static_cast<std::size_t>(4 + i)] = static_cast<char>((kTiB * 3 >> (8 * (7 - i))) & 0xFF);
    std::string broken = tarHeader("broken", tarOctal(kOctalMost, 12), '0');
    // Offset 148 is the start of the header's eight-byte checksum field.
    broken[148] = '7'; // checksum no longer matches: an unpacker would look past the block

    struct Case {
        std::string name;
        std::string tar;
        std::string expected;
    };
    // The expected strings are sizes the headers claim, not bytes present: CutShort claims
    // 8589934591 with 4096 bytes behind it, and only the regular file counts in
    // FolderAndLinkAddNothing.
    const Case cases[] = {
        // The stream ends long before the terabyte: the header's claim still counts.
        {"CutShort", tarHeader("big", tarOctal(kOctalMost, 12), '0') + std::string(4096, 'x'),
         std::to_string(kOctalMost)},
        {"Base256", tarHeader("big", base256, '0'), std::to_string(3 * kTiB)},
        {"ExtendedSize",
         pelsupport::paxHeader({{"size", "5000000000"}}) + tarHeader("f", tarOctal(0, 12), '0'),
         "5000000000"},
        {"FolderAndLinkAddNothing",
         tarHeader("d/", tarOctal(0, 12), '5') + tarHeader("l", tarOctal(0, 12), '2') +
             tarHeader("f", tarOctal(10, 12), '0') + tarBlocks("0123456789") + std::string(1024, '\0'),
         "10"},
        {"BadChecksumRefused", tarHeader("f", tarOctal(10, 12), '0') + tarBlocks("0123456789") + broken,
         unreadable("a damaged tar header")},
        {"StopsAtTheEndBlock",
         tarHeader("f", tarOctal(10, 12), '0') + tarBlocks("0123456789") + std::string(1024, '\0') +
             tarHeader("after", tarOctal(kOctalMost, 12), '0'),
         "10"},
    };
    // In StopsAtTheEndBlock the two zero blocks end the archive, so the later header's 8 GiB is
    // never added and the total stays 10.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is gzipped under its own name, so no case's file overwrites another's.
        const fs::path file = gzipped(dir, c.name + ".tar.gz", c.tar);
        EXPECT_EQ(outcome(file, Format::targz), c.expected);
    }
}

TEST(Listing, ADiskImageDeclaresItsOwnSize) {
    TempDir dir("pel-listing");
    const fs::path tree = pelsupport::packableFooTree(dir / "tree");
    const fs::path small = pelsupport::buildDiskImage(tree, dir / "Foo.dmg");
    EXPECT_EQ(listing::read(fileUrl(small), Format::dmg, {}).bytes,
              static_cast<std::int64_t>(fs::file_size(small) - 512));
    const fs::path large =
        pelsupport::buildDiskImageOfSectors(tree, dir / "Large.dmg", std::uint64_t{1} << 31);
    // 2^31 sectors of 512 bytes each make 2^40 bytes, one TiB.
    EXPECT_EQ(listing::read(fileUrl(large), Format::dmg, {}).bytes, std::int64_t{1} << 40);
    // A sector count of 2^64 - 1 times 512 does not fit in 64 bits; the expected int64 maximum
    // means the total is capped rather than wrapped.
    const fs::path absurd = pelsupport::buildDiskImageOfSectors(tree, dir / "Absurd.dmg", ~std::uint64_t{0});
    EXPECT_EQ(listing::read(fileUrl(absurd), Format::dmg, {}).bytes,
              std::numeric_limits<std::int64_t>::max());
}
