// Zip bombs: one that declares what it unpacks to is refused from its headers before anything is
// inflated; one whose data gives more than its headers declare is refused as soon as it passes
// them; a stop ends a long listing. The bombs are built in memory, a kilobyte per mebibyte.

#include "PelKit/Update/Archive/ArchiveFormat.hpp"
#include "PelKit/Update/Archive/ListingInternal.hpp"

#include "Platform/Errors.hpp"

#include "Support/ListingOutcome.hpp"
#include "Support/TempDir.hpp"
#include "Support/ZipBytes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

using namespace pelkit;
using namespace zipbytes;
using pelsupport::fileUrl;
using pelsupport::TempDir;
using pelsupport::writeText;
namespace fs = std::filesystem;
using Format = ArchiveFormat;
using listingoutcome::unreadable;

namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// One mebibyte of zeros deflated and flushed: repeated, it makes a stream of as many.
const std::string& zerosSegment() {
    static const std::string segment = deflated(std::string(kMiB, '\0'), Z_FULL_FLUSH);
    return segment;
}

// A deflated entry of `mebibytes` of zeros that declares `declared` bytes.
Member zerosMember(const std::string& name, std::int64_t mebibytes, std::int64_t declared) {
    Member m{name, "", 8, static_cast<std::uint64_t>(declared), 0};
    const std::uint32_t mebibyteCrc = crcOf(std::string(kMiB, '\0'));
    m.data.reserve(zerosSegment().size() * static_cast<std::size_t>(mebibytes) + kFinalBlock.size());
    uLong crc = 0;
    for (std::int64_t i = 0; i < mebibytes; ++i) {
        m.data += zerosSegment();
        crc = crc32_combine(crc, mebibyteCrc, kMiB);
    }
    m.data += kFinalBlock;
    m.crc = static_cast<std::uint32_t>(crc);
    return m;
}

// The same entry, its data made invalid from the place where its `mebibytes`th mebibyte begins.
Member brokenAfter(Member m, std::int64_t mebibytes) {
    m.data.replace(zerosSegment().size() * static_cast<std::size_t>(mebibytes), 16, std::string(16, '\xff'));
    return m;
}

std::string outcomeWithin(const fs::path& zip, std::optional<std::int64_t> room) {
    try {
        const auto size = listing::read(fileUrl(zip), Format::zip, listing::Bounds{room, {}}).bytes;
        return size ? std::to_string(*size) : "none";
    } catch (const PelError& e) {
        return std::string(rawValue(e.code())) + " " + listingoutcome::withoutPlace(e.message());
    }
}

// Four entries of a gibibyte of zeros each, honestly declared: 4 MiB of zip.
std::vector<Member> honestBomb() {
    std::vector<Member> members;
    for (int i = 0; i < 4; ++i)
        members.push_back(zerosMember(fmt::format("zeros{}.bin", i), 1024, kGiB));
    return members;
}

} // namespace

TEST(ZipListingBombs, AreRefusedFromTheirHeadersOrWhereTheirDataPassesThem) {
    TempDir dir("pel-zip-bomb");
    const std::vector<Member> honest = honestBomb();
    // The first entry breaks after a mebibyte: whatever inflates it is refused there.
    std::vector<Member> broken = honest;
    broken[0] = brokenAfter(broken[0], 1);
    const std::string fourGiB = std::to_string(4 * kGiB);

    const Member lying = zerosMember("zeros.bin", 4096, kMiB);
    Member storedLong = stored("f.bin", std::string(5000, 's'));
    storedLong.size = 4999;
    // 300 KiB of zeros, one header or the other declaring less.
    const std::string small = zipOf({deflatedMember("z.bin", std::string(300 << 10, '\0'))});
    const std::size_t central = small.size() - 22 - (46 + 5);
    auto declaring = [&](std::size_t local, std::size_t directory) {
        std::string b = small;
        b.replace(22, 4, le(local, 4));
        b.replace(central + 24, 4, le(directory, 4));
        return b;
    };
    // The same, its sizes after its data and given in its local header too.
    const std::string smallDescribed = [] {
        Member m = deflatedMember("z.bin", std::string(300 << 10, '\0'));
        m.described = true;
        return zipOf({m});
    }();
    const std::size_t describedCentral = smallDescribed.size() - 22 - (46 + 5);
    auto describedDeclaring = [&](std::size_t local, std::size_t directory) {
        std::string b = smallDescribed;
        b.replace(22, 4, le(local, 4));
        b.replace(describedCentral + 24, 4, le(directory, 4));
        return b;
    };
    const std::string smallBroken = zipOf({brokenAfter(zerosMember("z.bin", 2, 2 * kMiB), 1)});
    const std::string more = unreadable("an entry unpacks to more than its headers say");
    const std::string damaged = unreadable("an entry's compressed data is damaged");

    struct Case {
        std::string name;
        std::string bytes;
        std::optional<std::int64_t> room;
        std::string expected;
    };
    const Case cases[] = {
        // Past the room from its headers alone: counted at once, nothing inflated, so even
        // broken data is not met.
        {"HonestBomb", zipOf(honest), 4 * kMiB, fourGiB},
        {"BrokenBombPastTheRoom", zipOf(broken), 4 * kMiB, fourGiB},
        {"BrokenBombWithinTheRoom", zipOf(broken), 4 * kGiB, damaged},
        {"BrokenBombUnbounded", zipOf(broken), std::nullopt, damaged},
        {"AtTheRoom", smallBroken, 2 * kMiB, damaged},
        {"JustPastTheRoom", smallBroken, 2 * kMiB - 1, std::to_string(2 * kMiB)},
        // Declares a mebibyte, inflates to 4 GiB: refused within the next buffer, well before
        // the third mebibyte, where its broken twin would otherwise fail.
        {"LyingBomb", zipOf({lying}), std::nullopt, more},
        {"LyingBombBrokenAfterTwoMiB", zipOf({brokenAfter(lying, 2)}), std::nullopt, more},
        {"StoredLongerThanDeclared", zipOf({storedLong}), std::nullopt, more},
        // Headers that give two sizes are read two ways: refused.
        {"DirectoryDeclaresLess", declaring(300 << 10, 1000), std::nullopt,
         unreadable("an entry's two headers disagree on its size")},
        {"LocalHeaderDeclaresLess", declaring(1000, 300 << 10), std::nullopt,
         unreadable("an entry's two headers disagree on its size")},
        {"BothDeclareLess", declaring(1000, 1000), std::nullopt, more},
        // Sizes after the data: the larger of the two headers' sizes counts.
        {"DescribedDirectoryDeclaresLess", describedDeclaring(300 << 10, 1000), std::nullopt,
         std::to_string(300 << 10)},
        {"DescribedLocalHeaderDeclaresLess", describedDeclaring(1000, 300 << 10), std::nullopt,
         std::to_string(300 << 10)},
        {"DescribedBothDeclareLess", describedDeclaring(1000, 1000), std::nullopt, more},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.bytes.size(), std::size_t{5 << 20});
        writeText(dir / "bomb.zip", c.bytes);
        EXPECT_EQ(outcomeWithin(dir / "bomb.zip", c.room), c.expected);
    }
}

// A stop asked for while the listing inflates a 4 GiB bomb ends it with Cancelled, long before its
// end: asked from the listing's own report of the first piece it inflated, so that no scheduling
// decides where it lands.
TEST(ZipListingBombs, AStopEndsAListingWhileItInflates) {
    TempDir dir("pel-zip-bomb");
    writeText(dir / "bomb.zip", zipOf(honestBomb()));

    std::stop_source stop;
    std::int64_t decompressed = 0;
    int reports = 0;
    listing::Bounds bounds;
    bounds.stop = stop.get_token();
    bounds.onDecompressed = [&](std::int64_t total) {
        decompressed = total;
        ++reports;
        stop.request_stop();
    };
    EXPECT_THROW(listing::read(fileUrl(dir / "bomb.zip"), Format::zip, bounds), platform::Cancelled);
    EXPECT_GE(reports, 1);
    EXPECT_LT(decompressed, kGiB);
}
