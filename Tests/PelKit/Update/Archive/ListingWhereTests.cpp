// Where a refused listing says it was: the record it read, that record's offset and the entry's
// name, escaped onto one line, after the reason. The reasons themselves are tested with the shapes
// that cause them; here a clean first entry comes before the bad one, so that the offset is not 0.

#include "PelKit/Update/Archive/ArchiveFormat.hpp"
#include "PelKit/Update/Archive/Listing.hpp"

#include "Support/ArchiveBuilder.hpp"
#include "Support/ListingOutcome.hpp"
#include "Support/TempDir.hpp"
#include "Support/ZipBytes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace pelsupport;
namespace fs = std::filesystem;
using listingoutcome::refusal;

namespace {

const std::string kPlist = "<plist><dict/></plist>\n";
const std::string kRefused = "cannot read the archive's listing: ";

// A tar entry with its data, in whole blocks.
std::string tarEntry(const std::string& name, const std::string& data, char type = '0') {
    return tarHeader(name, tarOctal(data.size(), 12), type) + tarBlocks(data);
}

} // namespace

// The offsets are in the decompressed stream, whichever the compression; an entry led by a long
// name or an extended header is placed at that first record and named by the name it gives.
TEST(ListingWhere, TarRefusalsNameTheEntryAndItsFirstHeader) {
    TempDir dir;
    // Its header at 0, its data at 512: the next header is at 1024.
    const std::string first = tarEntry("Foo.app/Contents/Info.plist", kPlist);
    const std::string linkWithContents = tarEntry("Foo.app/Contents/link", "Info.plist", '2');
    std::string damaged = tarEntry("Foo.app/Contents/MacOS/Foo", "#!/bin/sh\n");
    damaged[148] = 'x'; // the checksum: a damaged header's name is no name
    const std::string longNamed = tarEntry("././@LongLink", "Foo.app/Contents/Resources/long name", 'L') +
                                  tarEntry("short", "contents", '5');
    const std::string paxNamed =
        paxHeader({{"path", "Foo.app/Contents/Resources/pax name"}, {" key", "a blank before it"}});
    const std::string hostileName = "Foo.app/a\"b\nc\x1b";
    const std::string longPath = "Foo.app/" + std::string(1100, 'n');
    const std::string withContents = "a link, folder or device with contents for the tar header at offset ";
    const struct Case {
        std::string name;
        std::string file;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"ANamedEntry", "link.tar.gz", gzipMember(first + linkWithContents + endBlocks()),
         withContents + "1024 (entry \"Foo.app/Contents/link\")"},
        {"BzipAtTheSameOffset", "link.tbz", bzip2Stream(first + linkWithContents + endBlocks()),
         withContents + "1024 (entry \"Foo.app/Contents/link\")"},
        {"ADamagedHeader", "damaged.tar.gz", gzipMember(first + damaged + endBlocks()),
         "a damaged tar header for the tar header at offset 1024"},
        // The long name's own header at 1024, its data at 1536, the folder's header at 2048.
        {"LedByALongName", "long.tar.gz", gzipMember(first + longNamed + endBlocks()),
         withContents + "1024 (entry \"Foo.app/Contents/Resources/long name\")"},
        {"LedByAnExtendedHeader", "pax.tar.gz", gzipMember(first + paxNamed + endBlocks()),
         "an extended header's key cannot be read for the tar header at offset 1024"
         " (entry \"Foo.app/Contents/Resources/pax name\")"},
        // The second entry after two: the link's header and data blocks come after the first's.
        {"AfterTwoEntries", "third.tar.gz", gzipMember(first + first + linkWithContents + endBlocks()),
         withContents + "2048 (entry \"Foo.app/Contents/link\")"},
        // No name can pass for another line, nor for the offset, which comes before it.
        {"AnEscapedName", "escaped.tar.gz", gzipMember(first + tarEntry(hostileName, "x", '2') + endBlocks()),
         withContents + "1024 (entry \"Foo.app/a\"b\\nc\\x1b\")"},
        {"ALongNameCut", "cut.tar.gz",
         gzipMember(first + paxHeader({{"path", longPath}}) + tarEntry("short", "x", '2') + endBlocks()),
         withContents + "1024 (entry \"" + longPath.substr(0, 1024) + "\"...)"},
        // Before any header: the stream's start.
        {"NotGzip", "plain.tar.gz", first + endBlocks(), "not gzip data for the gzip stream at offset 0"},
        {"NotBzip2", "plain.tbz", first + endBlocks(), "not bzip2 data for the bzip2 stream at offset 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir.path() / c.file;
        writeText(file, c.bytes);
        EXPECT_EQ(refusal(file), kRefused + c.expected);
    }
}

// A directory entry's refusal names it where the directory lists it, a local header's where the
// entry's data begins; the end records and the search for them say their own offsets.
TEST(ListingWhere, ZipRefusalsNameTheEntryAndItsRecord) {
    using namespace zipbytes;
    TempDir dir;
    // Its local record takes 30 + 27 + 23 bytes, its directory record 46 + 27.
    const Member first = stored("Foo.app/Contents/Info.plist", kPlist);
    ASSERT_EQ(localRecord(first).size(), 80u);
    ASSERT_EQ(directoryRecord(first, 0).size(), 73u);

    const Member clean = stored("Foo.app/Contents/MacOS/Foo", "#!/bin/sh\n");
    Member sizes = clean;
    sizes.localUncompressed = 11;
    Member unicodeName = clean;
    unicodeName.directoryExtra = le(0x7075, 2) + le(5 + 3, 2) + std::string(5, '\x01') + "Bar";
    // A reserved block type: the data is damaged, found only when the second pass inflates it.
    Member damaged{"Foo.app/Contents/MacOS/Foo", std::string("\x07\x00", 2), 8, 10, 0};
    Member hostile = sizes;
    hostile.name = "Foo.app/a\"b\nc\x1b";
    // The second member's local header follows the first's record; the directory follows its own.
    const std::size_t second = 80;
    const std::size_t directory = second + localRecord(sizes).size();
    const std::size_t secondListed = directory + 73;
    ASSERT_EQ(localRecord(sizes).size(), 66u);

    const std::string hidden = localRecord(stored("Foo.app/hidden", "x"));
    const Laid behindHidden = laidOut({first, clean}, hidden.size());
    const Laid two = laidOut({first, clean});
    // 40 bytes between the two entries: room for one the directory does not list.
    const std::string spaced = localRecord(first) + std::string(40, '-') + localRecord(clean);
    const std::string spacedDirectory = directoryRecord(first, 0) + directoryRecord(clean, 120);
    const std::string endOfTwo = two.bytes;
    const struct Case {
        std::string name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"ALocalHeader", zipOf({first, sizes}),
         fmt::format("an entry's two headers disagree on its size for the local header at offset {}"
                     " (entry \"Foo.app/Contents/MacOS/Foo\")",
                     second)},
        {"ADirectoryEntry", zipOf({first, unicodeName}),
         fmt::format("an entry's Unicode name is not its name for the central directory entry at offset {}"
                     " (entry \"Foo.app/Contents/MacOS/Foo\")",
                     secondListed)},
        {"DataInflated", zipOf({first, damaged}),
         "an entry's compressed data is damaged for the local header at offset 80"
         " (entry \"Foo.app/Contents/MacOS/Foo\")"},
        {"AnEntryNotListed",
         hidden + behindHidden.bytes +
             endRecord(2, behindHidden.bytes.size() - (behindHidden.directory - hidden.size()),
                       behindHidden.directory),
         "an entry the directory does not list for the local header at offset 0 (entry \"Foo.app/hidden\")"},
        {"AGapBeforeAnEntry", spaced + spacedDirectory + endRecord(2, spacedDirectory.size(), spaced.size()),
         "entries the directory does not list, or entries that overlap for the local header at offset 120"
         " (entry \"Foo.app/Contents/MacOS/Foo\")"},
        {"AnEscapedName", zipOf({first, hostile}),
         "an entry's two headers disagree on its size for the local header at offset 80"
         " (entry \"Foo.app/a\"b\\nc\\x1b\")"},
        // Where the third entry it counts should be.
        {"AnEntryMissing", endOfTwo + endRecord(3, endOfTwo.size() - two.directory, two.directory),
         fmt::format("the directory lists fewer entries than it counts for the central directory entry at "
                     "offset {}",
                     endOfTwo.size())},
        {"TheEndRecord",
         endOfTwo + "PK\x05\x06" + le(0, 4) + le(1, 2) + le(2, 2) + le(endOfTwo.size() - two.directory, 4) +
             le(two.directory, 4) + le(0, 2),
         fmt::format("the end record counts its disk's entries otherwise than all for the end of central "
                     "directory record at offset {}",
                     endOfTwo.size())},
        {"NoEndRecord", "PK\x03\x04 cut short",
         "no central directory for the end of the archive at offset 14"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir.path() / (c.name + ".zip");
        writeText(file, c.bytes);
        EXPECT_EQ(refusal(file), kRefused + c.expected);
    }
}
