// The zip listing: zips made by every tool at hand are counted at exactly what unzip and bsdtar
// unpack; zips an unpacker could read otherwise than the listing are refused, their shapes checked
// against what the tools really do with them. Bombs are in ZipListingBombsTests.cpp.

#include "PelKit/Update/Archive/ArchiveFormat.hpp"

#include "Support/ArchiveBuilder.hpp"
#include "Support/FakeTools.hpp"
#include "Support/ListingOutcome.hpp"
#include "Support/TempDir.hpp"
#include "Support/ZipBytes.hpp"
#include "Support/ZipUnpackers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

using namespace pelkit;
using namespace zipbytes;
using pelsupport::FakeTools;
using pelsupport::readText;
using pelsupport::TempDir;
using pelsupport::writeText;
namespace fs = std::filesystem;
using Format = ArchiveFormat;
using listingoutcome::outcome;
using listingoutcome::shell;
using listingoutcome::unpackedBy;
using listingoutcome::Unpacker;
using listingoutcome::unreadable;

namespace {

std::string noise(std::size_t n) {
    std::string bytes(n, '\0');
    std::mt19937 random(7);
    for (char& c : bytes)
        c = static_cast<char>(random() & 0xFF);
    return bytes;
}

std::string tool(const std::string& name) {
    return *FakeTools::realTool(name);
}

std::uint64_t get(const std::string& bytes, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width; i-- > 0;)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

// Whether some stored entry whose sizes follow its data holds a local header's signature: what a
// stored nested zip or jar under a descriptor looks like.
bool storedUnderDescriptorHoldsAHeader(const std::string& zip) {
    const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    for (std::size_t at = get(zip, end + 16, 4); zip.compare(at, 4, "PK\x01\x02") == 0;
         at += 46 + get(zip, at + 28, 2) + get(zip, at + 30, 2) + get(zip, at + 32, 2)) {
        const std::size_t local = get(zip, at + 42, 4);
        const std::size_t data = local + 30 + get(zip, local + 26, 2) + get(zip, local + 28, 2);
        if ((get(zip, local + 6, 2) & 8) != 0 && get(zip, local + 8, 2) == 0 &&
            zip.substr(data, get(zip, at + 20, 4)).find("PK\x03\x04") != std::string::npos)
            return true;
    }
    return false;
}

// Writes the files below argv[3] into the zip argv[1] as argv[2] says: its method, through a
// pipe ("pipe-"), or every entry with 64-bit sizes ("zip64-").
constexpr const char* kPythonZip = R"(
import io, os, sys, zipfile
out, mode, root = sys.argv[1:4]
class Pipe(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def seekable(self): return False
    def write(self, b): return self.f.write(b)
methods = {'deflated': zipfile.ZIP_DEFLATED, 'stored': zipfile.ZIP_STORED, 'bzip2': zipfile.ZIP_BZIP2}
with open(out, 'wb') as f:
    with zipfile.ZipFile(Pipe(f) if mode.startswith('pipe-') else f, 'w', methods[mode.split('-')[-1]]) as z:
        for folder, dirs, files in sorted(os.walk(root)):
            for name in sorted(files):
                path = os.path.join(folder, name)
                arc = os.path.relpath(path, root)
                if mode.startswith('zip64-'):
                    with open(path, 'rb') as src, z.open(arc, 'w', force_zip64=True) as dst:
                        dst.write(src.read())
                else:
                    z.write(path, arc)
)";

} // namespace

// Every writer at hand, in each of its forms, over a bundle holding a streamed zip and a stored
// one (a jar): counted at what both unpackers write. Stored entries under a data descriptor hold
// those nested zips' headers and descriptors.
TEST(ZipListing, ZipsOfEveryWriterAreCountedAtWhatTheUnpackersWrite) {
    TempDir dir("pel-zip");
    const fs::path tree = dir / "tree";
    const fs::path resources = tree / "Foo.app/Contents/Resources";
    writeText(tree / "Foo.app/Contents/Info.plist", "<plist><dict/></plist>\n");
    writeText(resources / "zeros.bin", std::string((600 << 10) + 5, '\0'));
    writeText(resources / "noise.bin", noise(5000));
    writeText(resources / "empty", "");
    writeText(dir / "inner/a.txt", std::string(3000, 'a'));
    writeText(dir / "inner/b.bin", noise(2000));
    shell("\"$0\" -q -r - . | cat > \"$1\"", {tool("zip"), (resources / "Nested.zip").string()},
          dir / "inner");
    fs::create_directories(tree / "Foo.app/Contents/Java");
    shell("\"$0\" -q -0 -r \"$1\" .", {tool("zip"), (tree / "Foo.app/Contents/Java/lib.jar").string()},
          dir / "inner");
    const std::int64_t files = pelsupport::regularFileBytes(tree);

    struct Case {
        std::string name;
        std::string script; // "$0" the tool, "$1" the zip to write, run in the tree
        std::string tool;
        bool nestsUnderDescriptor = false;
    };
    const std::string python = "\"$0\" -c \"$2\" \"$1\" ";
    const Case cases[] = {
        {"ZipDeflated", "\"$0\" -q -r \"$1\" .", "zip"},
        {"ZipStored", "\"$0\" -q -0 -r \"$1\" .", "zip"},
        {"ZipBzip2", "\"$0\" -q -r -Z bzip2 \"$1\" .", "zip"},
        {"ZipStreamed", "\"$0\" -q -r - . | cat > \"$1\"", "zip"},
        {"ZipStreamedStored", "\"$0\" -q -0 -r - . | cat > \"$1\"", "zip", true},
        {"Zip64", "\"$0\" -q -r -fz \"$1\" .", "zip"},
        {"PythonDeflated", python + "deflated .", "python3"},
        {"PythonStored", python + "stored .", "python3"},
        {"PythonBzip2", python + "bzip2 .", "python3"},
        {"PythonStreamedStored", python + "pipe-stored .", "python3", true},
        {"PythonStreamedDeflated", python + "pipe-deflated .", "python3"},
        {"PythonZip64", python + "zip64-deflated .", "python3"},
        {"BsdtarStored", "\"$0\" --format zip --options zip:compression=store -cf \"$1\" .", "bsdtar", true},
        {"BsdtarDeflated", "\"$0\" --format zip --options zip:compression=deflate -cf \"$1\" .", "bsdtar"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path zip = dir / (c.name + ".zip");
        shell(c.script, {tool(c.tool), zip.string(), kPythonZip}, tree);
        if (c.nestsUnderDescriptor) {
            EXPECT_TRUE(storedUnderDescriptorHoldsAHeader(readText(zip)));
        }
        EXPECT_EQ(outcome(zip, Format::zip), std::to_string(files));
        EXPECT_EQ(unpackedBy(Unpacker::unzip, zip, dir / "out"), files);
        EXPECT_EQ(unpackedBy(Unpacker::bsdtar, zip, dir / "out"), files);
    }
}

// An entry's last input byte may be taken while output is still pending: sizes around multiples
// of the listing's buffer, each the only (so the last) entry of a zip made by the real zip.
TEST(ZipListing, TheLastEntryIsReadWhateverItsSize) {
    TempDir dir("pel-zip");
    for (std::int64_t multiple = 1; multiple <= 4; ++multiple) {
        for (std::int64_t offset : {-50, 0, 5, 24, 124, 3000}) {
            const std::int64_t size = multiple * (256 << 10) + offset;
            SCOPED_TRACE(size);
            writeText(dir / "data.bin", std::string(static_cast<std::size_t>(size), '\0'));
            fs::remove(dir / "a.zip");
            pelsupport::runRealTool({tool("zip"), "-q", (dir / "a.zip").string(), "data.bin"}, dir.path());
            EXPECT_EQ(outcome(dir / "a.zip", Format::zip), std::to_string(size));
        }
    }
}

// A stored entry whose sizes follow it ends, for an unpacker that streams it, at the first record
// that looks like its descriptor: bsdtar takes one whose checksum is that of the bytes before it
// (and then reads what follows as entries the directory does not list, though it complains of the
// size); another might take one whose size is the bytes before it. Either is refused; a record
// with neither, or without the signature, is only data.
TEST(ZipListing, AStoredEntryHoldingWhatLooksLikeItsDescriptorIsRefused) {
    TempDir dir("pel-zip");
    const std::string head = "abc";
    const std::string crc = le(crcOf(head), 4);
    const std::string otherCrc = le(crcOf("abd"), 4);
    // An entry the directory does not list: a deflated mebibyte a streaming unpacker writes out.
    const std::string hidden = localRecord(deflatedMember("hidden.bin", std::string(1 << 20, '\0')));
    const std::string refused = unreadable("an entry's stored data holds a data descriptor");

    struct Case {
        std::string name;
        std::string fake;
        bool isRefused;
        bool streamingReadsMore;
    };
    const Case cases[] = {
        {"Descriptor32", "PK\x07\x08" + crc + le(3, 4) + le(3, 4), true, true},
        {"Descriptor64", "PK\x07\x08" + crc + le(3, 8) + le(3, 8), true, true},
        {"ChecksumOnly", "PK\x07\x08" + crc + le(4, 4) + le(4, 4), true, true},
        {"SizeOnly32", "PK\x07\x08" + otherCrc + le(3, 4) + le(9, 4), true, false},
        {"SizeOnly64", "PK\x07\x08" + otherCrc + le(3, 8) + le(9, 8), true, false},
        {"Neither", "PK\x07\x08" + otherCrc + le(4, 4) + le(4, 4), false, false},
        {"NoSignature", crc + le(3, 4) + le(3, 4), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Member m = stored("f.bin", head + c.fake + hidden);
        m.described = true;
        const fs::path zip = dir / (c.name + ".zip");
        writeText(zip, zipOf({m}));
        const std::int64_t listed = static_cast<std::int64_t>(m.data.size());
        EXPECT_EQ(outcome(zip, Format::zip), c.isRefused ? refused : std::to_string(listed));
        // The unpackers that read the directory write the entry whole; one that streams ends it
        // at the fake descriptor and writes the hidden entry besides.
        EXPECT_EQ(unpackedBy(Unpacker::unzip, zip, dir / "out"), listed);
        EXPECT_EQ(unpackedBy(Unpacker::bsdtar, zip, dir / "out"), listed);
        EXPECT_EQ(unpackedBy(Unpacker::bsdtarStreaming, zip, dir / "out"),
                  c.streamingReadsMore ? 3 + (1 << 20) : listed);
    }
}

// bzip2 entries are decompressed and held to their declared size as deflated ones are; methods
// no unpacker here reads stay refused.
TEST(ZipListing, Bzip2EntriesAreCountedAndHeldToTheirData) {
    TempDir dir("pel-zip");
    writeText(dir / "in/zeros.bin", std::string(700 << 10, '\0'));
    writeText(dir / "in/noise.bin", noise(3000));
    pelsupport::runRealTool(
        {tool("zip"), "-q", "-Z", "bzip2", (dir / "b.zip").string(), "zeros.bin", "noise.bin"}, dir / "in");
    const std::string zip = readText(dir / "b.zip");
    // The first entry, zeros.bin: its local header at 0, its directory entry after all data.
    ASSERT_EQ(get(zip, 8, 2), 12u);
    const std::size_t data = 30 + get(zip, 26, 2) + get(zip, 28, 2);
    const std::size_t compressed = get(zip, 18, 4);
    auto changed = [&](const std::function<void(std::string&)>& change) {
        std::string bytes = zip;
        change(bytes);
        return bytes;
    };
    const std::size_t central = get(zip, zip.size() - 22 + 16, 4);

    const struct {
        std::string name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"Whole", zip, std::to_string((700 << 10) + 3000)},
        {"Damaged",
         changed([&](std::string& b) { b.replace(data + compressed / 2, 8, std::string(8, '\xff')); }),
         unreadable("an entry's compressed data is damaged")},
        {"Understated", changed([&](std::string& b) {
             b.replace(central + 24, 4, le(1000, 4));
             b.replace(22, 4, le(1000, 4));
         }),
         unreadable("an entry unpacks to more than its headers say")},
        {"Method14", changed([&](std::string& b) {
             b.replace(central + 10, 2, le(14, 2));
             b.replace(8, 2, le(14, 2));
         }),
         unreadable("an entry uses compression method 14")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(dir / (c.name + ".zip"), c.bytes);
        EXPECT_EQ(outcome(dir / (c.name + ".zip"), Format::zip), c.expected);
    }
}

// One unpacker finds the directory at its recorded offset, another back from the end record by
// its size, a third through a zip64 end record: where these disagree the listing is refused, as
// the unpackers here would write another directory's entries than the listing counted.
TEST(ZipListing, ADirectoryFoundInTwoPlacesIsRefused) {
    TempDir dir("pel-zip");
    const Member small = stored("small.bin", noise(40'000));
    const Member big = deflatedMember("big.bin", std::string(2 << 20, '\0'));
    const std::int64_t bigSize = 2 << 20;

    // [small, its directory][big, its directory]: the end record's offset at the first
    // directory, its size that of the second.
    const Laid first = laidOut({small});
    std::string twoDirectories = first.bytes;
    const std::size_t bigAt = twoDirectories.size();
    twoDirectories += localRecord(big);
    const std::size_t secondAt = twoDirectories.size();
    // Offsets as an unpacker that takes the distance between the two places for a stub reads them.
    twoDirectories += directoryRecord(big, bigAt - (secondAt - first.directory));
    const std::size_t secondSize = twoDirectories.size() - secondAt;
    const std::string oneEnd = twoDirectories + endRecord(1, secondSize, first.directory);

    // The same two, the 32-bit end record at the first, a zip64 one at the second.
    std::string zip64Two = first.bytes + localRecord(big);
    const std::size_t second64 = zip64Two.size();
    zip64Two += directoryRecord(big, bigAt);
    const std::size_t record = zip64Two.size();
    zip64Two += zip64EndRecord(1, record - second64, second64) + zip64Locator(record) +
                endRecord(1, second64 - first.directory, first.directory);

    // An ordinary zip64 zip by the real zip: its 32-bit record keeps the count, size, and a
    // saturated offset.
    writeText(dir / "in/f.txt", std::string(5000, 'f'));
    pelsupport::runRealTool({tool("zip"), "-q", "-fz", (dir / "wide.zip").string(), "f.txt"}, dir / "in");
    const std::string wide = readText(dir / "wide.zip");
    const std::size_t end = wide.size() - 22;
    const std::size_t locator = end - 20;
    ASSERT_EQ(wide.compare(locator, 4, "PK\x06\x07"), 0);
    ASSERT_EQ(get(wide, end + 16, 4), 0xFFFFFFFFu);
    auto changedWide = [&](std::size_t at, const std::string& bytes) {
        std::string b = wide;
        b.replace(at, bytes.size(), bytes);
        return b;
    };
    const std::size_t wideRecord = get(wide, locator + 8, 8);
    const std::size_t wideDirectory = get(wide, wideRecord + 48, 8);

    // A stub in front whose offsets are those of the zip without it, and one whose are its own.
    const std::string stub = "#!/bin/sh\nexit 0\n";
    const Laid afterStub = laidOut({small}, stub.size());

    struct Case {
        std::string name;
        std::string bytes;
        std::string expected;
        std::int64_t unzipWrites = -1; // -1: as the listing counts
        std::int64_t bsdtarWrites = -1;
    };
    const Case cases[] = {
        {"TwoDirectories", oneEnd, unreadable("the directory is not where its end record says"), bigSize,
         bigSize},
        {"Zip64RecordAtAnotherDirectory", zip64Two, unreadable("the two end records disagree"), 40'000,
         bigSize},
        {"Zip64LocatorToNothing", changedWide(locator + 8, le(wideRecord + 1, 8)),
         unreadable("the zip64 end record is missing")},
        {"Zip64RecordNotBeforeItsLocator", changedWide(wideRecord + 4, le(40, 8)),
         unreadable("the zip64 end record is not where its locator says")},
        {"Zip64SizesDisagree", changedWide(end + 12, le(get(wide, end + 12, 4) - 1, 4)),
         unreadable("the two end records disagree")},
        {"Zip64", wide, "5000"},
        // Some writers keep the 32-bit count modulo 65536.
        {"Zip64CountsDiffer", changedWide(end + 8, le(0, 2) + le(0, 2)), "5000"},
        {"CountMoreThanListed", changedWide(end + 8, le(2, 2) + le(2, 2)),
         unreadable("the directory lists fewer entries than it counts")},
        {"Zip64CountMoreThanListed", changedWide(wideRecord + 24, le(2, 8) + le(2, 8)),
         unreadable("the directory lists fewer entries than it counts")},
        {"Zip64OffsetMoved", changedWide(wideRecord + 48, le(wideDirectory - 1, 8)),
         unreadable("the directory is not where its end record says")},
        {"StubMovingOffsets", stub + zipOf({small}),
         unreadable("the directory is not where its end record says")},
        {"StubWithItsOwnOffsets",
         stub + afterStub.bytes +
             endRecord(1, stub.size() + afterStub.bytes.size() - afterStub.directory, afterStub.directory),
         "40000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path zip = dir / (c.name + ".zip");
        writeText(zip, c.bytes);
        EXPECT_EQ(outcome(zip, Format::zip), c.expected);
        if (c.unzipWrites >= 0) {
            EXPECT_EQ(unpackedBy(Unpacker::unzip, zip, dir / "out"), c.unzipWrites);
        }
        if (c.bsdtarWrites >= 0) {
            EXPECT_EQ(unpackedBy(Unpacker::bsdtar, zip, dir / "out"), c.bsdtarWrites);
        }
    }
}

// A deflate or bzip2 stream that ends before the entry's compressed size leaves bytes an unpacker
// may read otherwise: refused, for both methods; the same streams exactly filling their size count.
TEST(ZipListing, AStreamEndingBeforeItsCompressedSizeIsRefused) {
    TempDir dir("pel-zip");
    const std::string data = std::string(300 << 10, 'a') + noise(2000);
    auto bzip2Member = [&](const std::string& extra) {
        Member m = deflatedMember("f.bin", data);
        m.method = 12;
        m.data = pelsupport::bzip2Stream(data) + extra;
        return m;
    };
    auto deflateMember = [&](const std::string& extra) {
        Member m = deflatedMember("f.bin", data);
        m.data += extra;
        return m;
    };
    const std::string shortStream = unreadable("an entry's compressed size is not its data's");
    const struct {
        std::string name;
        Member member;
        std::string expected;
    } cases[] = {
        {"Deflate", deflateMember(""), std::to_string(data.size())},
        {"DeflateThenBytes", deflateMember("extra"), shortStream},
        {"DeflateThenAnotherStream", deflateMember(deflated("more")), shortStream},
        {"Bzip2", bzip2Member(""), std::to_string(data.size())},
        {"Bzip2ThenBytes", bzip2Member("extra"), shortStream},
        {"Bzip2ThenAnotherStream", bzip2Member(pelsupport::bzip2Stream("more")), shortStream},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(dir / (c.name + ".zip"), zipOf({c.member}));
        EXPECT_EQ(outcome(dir / (c.name + ".zip"), Format::zip), c.expected);
    }
}
