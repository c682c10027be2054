// Zip records read as both unpackers read them: unzip (the stand-in for the Mac's own) and bsdtar,
// from the file and from a pipe. Each shape either counts at no less than every tool writes, or is
// refused; the tools are run to show what a listing that read it otherwise would have missed.

#include "PelKit/Update/Archive/ArchiveFormat.hpp"
#include "PelKit/Update/Archive/Listing.hpp"

#include "Support/ListingOutcome.hpp"
#include "Support/TempDir.hpp"
#include "Support/ZipBytes.hpp"
#include "Support/ZipUnpackers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace pelkit;
using namespace zipbytes;
using pelsupport::TempDir;
using pelsupport::writeText;
namespace fs = std::filesystem;
using listingoutcome::outcome;
using listingoutcome::unpackedBy;
using listingoutcome::Unpacker;
using listingoutcome::unreadable;

namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::uint32_t kSaturated = 0xFFFFFFFF;
constexpr std::uint32_t kUnix = 3 << 8;
constexpr std::uint32_t kLinkMode = 0120777u << 16;
constexpr std::size_t kEndRecordSize = 22;

// A zip's end record with its fields changed at `at` (from the record's start).
std::string withEndField(std::string zip, std::size_t at, const std::string& bytes) {
    zip.replace(zip.size() - kEndRecordSize + at, bytes.size(), bytes);
    return zip;
}

// The members' local records in the order given, their directory records in `order`.
std::string zipListedIn(const std::vector<Member>& members, const std::vector<std::size_t>& order) {
    std::string bytes;
    std::vector<std::size_t> offsets;
    for (const Member& m : members) {
        offsets.push_back(bytes.size());
        bytes += localRecord(m);
    }
    const std::size_t directory = bytes.size();
    for (const std::size_t i : order)
        bytes += directoryRecord(members[i], offsets[i]);
    return bytes + endRecord(members.size(), bytes.size() - directory, directory);
}

// A stored entry whose local header saturates only its uncompressed size and whose zip64 record
// holds both sizes: read as [uncompressed, compressed] its data is `hidden`'s local record
// behind ten bytes; read for the saturated field only, its data is the ten bytes, and `hidden`
// is an entry of its own the directory does not list.
Member hidingBehindItsZip64Record(const Member& hidden) {
    Member m = stored("Foo.app/ten", "0123456789" + localRecord(hidden));
    m.localUncompressed = kSaturated;
    m.localCompressed = 10;
    m.localExtra = zip64Extra({m.size, m.size});
    return m;
}

// A Unicode path record naming `path`, trusted by its checksum of `name`.
std::string unicodePath(const std::string& name, const std::string& path) {
    const std::string body = "\x01" + le(crcOf(name), 4) + path;
    return le(0x7075, 2) + le(body.size(), 2) + body;
}

} // namespace

TEST(ZipRecordShapes, AreCountedAtWhatTheToolsWriteOrRefused) {
    TempDir dir("pel-zip-shapes");
    const std::string mebibyte(kMiB, 'm');
    const Member hidden = deflatedMember("Foo.app/hidden", std::string(16 * kMiB, '\0'));
    const Member hider = hidingBehindItsZip64Record(hidden);
    const std::string hiding = zipOf({hider});

    // Two entries of one name in the directory, apart in their local headers.
    Member first = deflatedMember("Foo.app/data", mebibyte);
    Member second = first;
    second.localName = "Foo.app/datb";

    // A link whose data is far more than a path, one of the most a path may hold, and one byte past it.
    Member bigLink = stored("Foo.app/link", std::string(2 * kMiB, 'l'));
    bigLink.madeBy = kUnix;
    bigLink.attributes = kLinkMode;
    Member pathLink = stored("Foo.app/link", std::string(1024, 'p'));
    pathLink.madeBy = kUnix;
    pathLink.attributes = kLinkMode;
    Member pastAPath = stored("Foo.app/link", std::string(1025, 'p'));
    pastAPath.madeBy = kUnix;
    pastAPath.attributes = kLinkMode;
    // Link bits on an entry from another system: a plain file to both tools.
    Member notALink = bigLink;
    notALink.madeBy = 20;

    // Entries listed in another order than their data lies in.
    const std::vector<Member> three = {deflatedMember("Foo.app/a", std::string(kMiB, 'a')),
                                       stored("Foo.app/b", std::string(3000, 'b')),
                                       deflatedMember("Foo.app/c", std::string(2 * kMiB, 'c'))};
    // One entry inside another's data: its local header is the other's stored data.
    const Member inner = deflatedMember("Foo.app/inner", std::string(4 * kMiB, 'i'));
    const Member outer = stored("Foo.app/outer", localRecord(inner));
    std::string nested = localRecord(outer);
    const std::size_t innerAt = 30 + outer.name.size();
    const std::size_t nestedDirectory = nested.size();
    nested += directoryRecord(outer, 0) + directoryRecord(inner, innerAt);
    nested += endRecord(2, nested.size() - nestedDirectory, nestedDirectory);

    // A zip64 record in the directory read for its saturated fields only: the offset, not a size.
    Member wideOffset = stored("Foo.app/wide", "wide");
    wideOffset.directoryExtra = zip64Extra({0});
    std::string wideOffsetZip = zipOf({wideOffset});
    // The directory's local offset field, saturated: only the record gives it.
    wideOffsetZip.replace(wideOffsetZip.size() - kEndRecordSize - (46 + 12 + 12) + 42, 4, le(kSaturated, 4));
    Member twoRecords = stored("Foo.app/two", "two");
    twoRecords.localExtra = zip64Extra({3, 3}) + zip64Extra({3 + kMiB, 3 + kMiB});

    // A zip64 end record and its locator before the 32-bit one, a field of either changed.
    const Laid wideLaid = laidOut({stored("Foo.app/w", "wide")});
    auto zip64With = [&](std::size_t recordAt, std::size_t locatorAt, const std::string& bytes) {
        const std::size_t size = wideLaid.bytes.size() - wideLaid.directory;
        std::string record = zip64EndRecord(1, size, wideLaid.directory);
        std::string locator = zip64Locator(wideLaid.bytes.size());
        if (recordAt != 0) record.replace(recordAt, bytes.size(), bytes);
        if (locatorAt != 0) locator.replace(locatorAt, bytes.size(), bytes);
        return wideLaid.bytes + record + locator + endRecord(1, size, wideLaid.directory);
    };

    // Two entries of one name, their Unicode path records naming two others, in either header.
    Member named = deflatedMember("Foo.app/data", mebibyte);
    Member renamedB = named;
    Member renamedC = named;
    renamedB.directoryExtra = unicodePath(named.name, "Foo.app/b");
    renamedC.directoryExtra = unicodePath(named.name, "Foo.app/c");
    Member localB = named;
    Member localC = named;
    localB.localExtra = unicodePath(named.name, "Foo.app/b");
    localC.localExtra = unicodePath(named.name, "Foo.app/c");
    Member sameName = named;
    sameName.directoryExtra = unicodePath(named.name, named.name);
    sameName.localExtra = sameName.directoryExtra;

    struct Case {
        std::string name;
        std::string bytes;
        std::string expected;
        // What each unpacker writes; -1: not run.
        std::int64_t unzip = -1;
        std::int64_t bsdtar = -1;
        std::int64_t streaming = -1;
    };
    // Read for its saturated size only, the entry's data is ten bytes to unzip; a stream of local
    // headers writes the entry that hides behind it besides.
    const std::int64_t hiddenWrites = static_cast<std::int64_t>(hider.size) + 16 * kMiB;
    const Case cases[] = {
        {"LocalNamesDiffer", zipOf({first, second}),
         unreadable("an entry's two headers disagree on its name"), kMiB, 2 * kMiB, 2 * kMiB},
        {"Zip64LocalRecordReadForTheSaturatedSizeOnly", hiding,
         unreadable("an entry's two headers disagree on its size"), 10, -1, hiddenWrites},
        // bsdtar takes a count of the disk's entries other than the total for a sign to stream.
        {"EntriesOnTheDiskOtherThanAll", withEndField(hiding, 8, le(2, 2)),
         unreadable("the end record counts its disk's entries otherwise than all"), -1, hiddenWrites},
        {"AnotherDisk", withEndField(hiding, 4, le(1, 2)), unreadable("the archive spans more than one disk"),
         -1, -1},
        {"DirectoryOnAnotherDisk", withEndField(hiding, 6, le(1, 2)),
         unreadable("the archive spans more than one disk"), -1, -1},
        {"Zip64", zip64With(0, 0, ""), "4", 4, 4},
        {"Zip64RecordOnAnotherDisk", zip64With(16, 0, le(1, 4)),
         unreadable("the archive spans more than one disk")},
        {"Zip64DirectoryOnAnotherDisk", zip64With(20, 0, le(1, 4)),
         unreadable("the archive spans more than one disk")},
        {"Zip64LocatorToAnotherDisk", zip64With(0, 4, le(1, 4)),
         unreadable("the archive spans more than one disk")},
        {"Zip64EntriesOnTheDiskOtherThanAll", zip64With(24, 0, le(2, 8)),
         unreadable("the end record counts its disk's entries otherwise than all")},
        // unzip trusts the directory's record, bsdtar the local header's.
        {"UnicodeNamesInTheDirectory", zipOf({renamedB, renamedC}),
         unreadable("an entry's Unicode name is not its name"), 2 * kMiB},
        {"UnicodeNamesInTheLocalHeaders", zipOf({localB, localC}),
         unreadable("an entry's Unicode name is not its name"), -1, 2 * kMiB, 2 * kMiB},
        {"UnicodeNameThatIsItsName", zipOf({sameName}), std::to_string(kMiB), kMiB, kMiB, kMiB},
        {"LinkWithMoreThanAPath", zipOf({bigLink}), unreadable("a link holds more than a path"), -1, 0},
        // Read from the file (not from a pipe, where no attributes are known), a link is made.
        {"LinkOfAPath", zipOf({pathLink}), "0", 0, 0},
        {"LinkOneBytePastAPath", zipOf({pastAPath}), unreadable("a link holds more than a path")},
        {"LinkBitsFromAnotherSystem", zipOf({notALink}), std::to_string(2 * kMiB), 2 * kMiB, 2 * kMiB,
         2 * kMiB},
        {"ListedBackwards", zipListedIn(three, {2, 1, 0}), std::to_string(3 * kMiB + 3000), 3 * kMiB + 3000,
         3 * kMiB + 3000},
        {"ListedShuffled", zipListedIn(three, {1, 2, 0}), std::to_string(3 * kMiB + 3000), 3 * kMiB + 3000,
         3 * kMiB + 3000},
        {"ListedTwice", zipListedIn(three, {0, 1, 2, 1}),
         unreadable("entries the directory does not list, or entries that overlap")},
        {"EntryInsideAnother", nested,
         unreadable("entries the directory does not list, or entries that overlap"),
         static_cast<std::int64_t>(outer.size), 4 * kMiB + static_cast<std::int64_t>(outer.size)},
        {"Zip64OffsetOnly", wideOffsetZip, "4", 4, 4},
        {"TwoZip64Records", zipOf({twoRecords}), unreadable("an entry holds two 64-bit size records")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.bytes.size(), std::size_t{5 << 20});
        const fs::path zip = dir / (c.name + ".zip");
        writeText(zip, c.bytes);
        EXPECT_EQ(outcome(zip, ArchiveFormat::zip), c.expected);
        const struct {
            Unpacker unpacker;
            std::int64_t writes;
        } runs[] = {{Unpacker::unzip, c.unzip},
                    {Unpacker::bsdtar, c.bsdtar},
                    {Unpacker::bsdtarStreaming, c.streaming}};
        for (const auto& run : runs) {
            if (run.writes >= 0) {
                EXPECT_EQ(unpackedBy(run.unpacker, zip, dir / "out"), run.writes)
                    << static_cast<int>(run.unpacker);
            }
        }
    }
}
