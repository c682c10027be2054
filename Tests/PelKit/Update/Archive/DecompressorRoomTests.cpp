// What a listing costs and what it reports besides its count: the bytes it decompresses stay
// within the room whatever metadata the archive declares; the entries it reports are the distinct
// paths of files with data; tars without magic, as old writers make them, are refused.

#include "PelKit/Update/Archive/ExpandedSize.hpp"
#include "PelKit/Update/Install/Installer.hpp"

#include "Platform/Errors.hpp"
#include "Support/ArchiveBuilder.hpp"
#include "Support/ExpandedSizeOutcome.hpp"
#include "Support/FakeTools.hpp"
#include "Support/TempDir.hpp"
#include "Support/ZipBytes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

using namespace pelkit;
using pelsupport::FakeTools;
using pelsupport::paxHeader;
using pelsupport::tarBlocks;
using pelsupport::tarHeader;
using pelsupport::tarOctal;
using pelsupport::TempDir;
using pelsupport::writeText;
namespace fs = std::filesystem;
using Format = Installer::Format;
using expandedsize::base256;
using expandedsize::bzip2Stream;
using expandedsize::endBlocks;
using expandedsize::fileUrl;
using expandedsize::gzipMember;
using expandedsize::isUnreadable;
using expandedsize::oldSparseHeader;
using expandedsize::outcome;
using expandedsize::Pack;
using expandedsize::repeated;
using expandedsize::sparseExtensions;
using expandedsize::withFields;
using expandedsize::zeros;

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
    std::int64_t entries = 0;
    std::int64_t decompressed = 0;
    std::vector<std::int64_t> reported; // what onDecompressed was told, in order
};

// The listing through the internal entry, with everything it reports of itself.
Work listed(const fs::path& file, Format format, std::optional<std::int64_t> room,
            std::function<void(std::int64_t)> also = {}) {
    Work work;
    expanded::Bounds bounds;
    bounds.room = room;
    bounds.entries = &work.entries;
    bounds.decompressed = &work.decompressed;
    bounds.onDecompressed = [&](std::int64_t total) {
        work.reported.push_back(total);
        if (also) also(total);
    };
    try {
        const auto size = expanded::listing(fileUrl(file), format, bounds);
        work.outcome = size ? std::to_string(*size) : "none";
    } catch (const PelError& e) {
        work.outcome = std::string(rawValue(e.code())) + " " + e.message();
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
    EXPECT_LE(work.decompressed, room + expanded::kMostPastRoom);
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
TEST(ExpandedSizeWork, MetadataIsDecompressedOnlyWithinTheRoom) {
    TempDir dir("pel-expanded-work");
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
TEST(ExpandedSizeWork, ALongLinkNameOfGiBsOfZerosIsBoundedByTheRoom) {
    TempDir dir("pel-expanded-work");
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

// The entries a listing reports are the distinct paths of files with data, spelled however an
// unpacker would write them to one file; such a path counts once, at its largest copy.
TEST(ExpandedSizeWork, EntriesAreTheDistinctPathsOfFilesWithData) {
    TempDir dir("pel-expanded-work");
    const std::string empty = tarHeader("Foo.app/Contents/empty", tarOctal(0, 12), '0');
    std::string thousandEmpty;
    for (int i = 0; i < 1000; ++i)
        thousandEmpty += empty;
    auto link = [](const std::string& name, char type, const std::string& target) {
        return withFields(tarHeader(name, tarOctal(0, 12), type), {{157, target}});
    };
    auto longName = [](const std::string& name) {
        return tarHeader("././@LongLink", tarOctal(name.size() + 1, 12), 'L') + tarBlocks(name + '\0');
    };

    struct Row {
        std::string name;
        std::string tar; // gzip'd below unless it is already
        std::int64_t entries;
        std::string count;
    };
    const Row rows[] = {
        {"OneEmptyFile100000Times",
         gzipMember(kPlistEntry) + repeated(gzipMember, thousandEmpty, 100) + gzipMember(endBlocks()), 1,
         std::to_string(kPlist.size())},
        {"OneFileWithDataTenTimes",
         [&] {
             std::string t;
             for (int i = 0; i < 10; ++i)
                 t += kPlistEntry;
             return gzipMember(t + endBlocks());
         }(),
         1, std::to_string(kPlist.size())},
        {"SpellingsOfOnePath",
         gzipMember(
             regular("Foo.app/Contents/Info.plist", "a") + regular("./Foo.app/Contents/Info.plist", "b") +
             regular("foo.app/contents/info.plist", "c") + regular("FOO.APP/CONTENTS/INFO.PLIST", "d") +
             regular("Foo.app//Contents/./Info.plist", "e") + regular("/Foo.app/Contents/Info.plist", "f") +
             regular("././Foo.app/Contents/Info.plist", "g") + endBlocks()),
         1, "1"},
        {"UnicodeSpellingsOfOnePath",
         gzipMember(regular("Caf\xc3\xa9.app/x", "a") + regular("Cafe\xcc\x81.app/x", "b") +
                    regular("CAF\xc3\x89.APP/X", "c") + regular("CAFE\xcc\x81.app/x", "d") + endBlocks()),
         1, "1"},
        {"NothingWithData",
         gzipMember(
             tarHeader("Foo 1.0", tarOctal(0, 12), 'V') + paxHeader({{"comment", "made here"}}, 'g') +
             tarHeader("Foo.app/", tarOctal(0, 12), '5') +
             tarHeader("Foo.app/Contents/", tarOctal(0, 12), '5') + empty +
             link("Foo.app/Contents/link", '2', "empty") +
             link("Foo.app/Contents/hard", '1', "Foo.app/Contents/empty") + paxHeader({{"comment", "x"}}) +
             tarHeader("Foo.app/Contents/empty2", tarOctal(0, 12), '0') +
             longName("Foo.app/Contents/" + std::string(120, 'n')) +
             tarHeader("short", tarOctal(0, 12), '0') + tarHeader("././@LongLink", tarOctal(5, 12), 'K') +
             tarBlocks("Info") + link("Foo.app/Contents/link2", '2', "x") + endBlocks()),
         0, "0"},
        {"MetadataAroundFiles",
         gzipMember(paxHeader({{"comment", std::string(600, 'c')}}) + regular("Foo.app/a", "a") +
                    paxHeader({{"comment", "g"}}, 'g') + longName("Foo.app/" + std::string(120, 'n')) +
                    regular("short", "b") + endBlocks()),
         2, "2"},
        {"HardLinkToAFileWithData",
         gzipMember(regular("Foo.app/a", "a") + link("Foo.app/b", '1', "Foo.app/a") + endBlocks()), 1, "1"},
        // The path an unpacker writes is the extended header's or the long name's, not the header's.
        {"ExtendedPathsDiffer",
         gzipMember(paxHeader({{"path", "Foo.app/a"}}) + regular("same", "a") +
                    paxHeader({{"path", "Foo.app/b"}}) + regular("same", "b") + endBlocks()),
         2, "2"},
        {"LongNamesDiffer",
         gzipMember(longName("Foo.app/" + std::string(110, 'a')) + regular("same", "a") +
                    longName("Foo.app/" + std::string(110, 'b')) + regular("same", "b") + endBlocks()),
         2, "2"},
        {"ExtendedPathIsAnotherFiles",
         gzipMember(regular("Foo.app/a", "a") + paxHeader({{"path", "foo.app/A"}}) + regular("other", "b") +
                    endBlocks()),
         1, "1"},
        {"Bzip2OneEmptyFileManyTimes",
         bzip2Stream(kPlistEntry) + repeated(bzip2Stream, thousandEmpty, 10) + bzip2Stream(endBlocks()), 1,
         std::to_string(kPlist.size())},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool bzip2 = row.tar.starts_with("BZh");
        const fs::path file = dir / (row.name + (bzip2 ? ".tbz" : ".tar.gz"));
        writeText(file, row.tar);
        const Work work = listed(file, bzip2 ? Format::tbz : Format::targz, std::nullopt);
        EXPECT_EQ(work.outcome, row.count);
        EXPECT_EQ(work.entries, row.entries);
    }
}

// Zips: folders and entries that declare nothing add no entry; one name spelled twice is one, and
// counts once.
TEST(ExpandedSizeWork, ZipEntriesAreTheDistinctPathsOfFilesWithData) {
    using namespace zipbytes;
    TempDir dir("pel-expanded-work");
    std::vector<Member> manyEmpty;
    for (int i = 0; i < 2000; ++i)
        manyEmpty.push_back(stored(fmt::format("Foo.app/Contents/empty{}", i), ""));
    std::vector<Member> withFolders = {stored("Foo.app/", ""), stored("Foo.app/Contents/", ""),
                                       deflatedMember("Foo.app/Contents/Info.plist", kPlist),
                                       stored("Foo.app/Contents/empty", "")};
    const struct {
        std::string name;
        std::string zip;
        std::int64_t entries;
        std::string count;
    } rows[] = {
        {"ManyEmptyEntries", zipOf(manyEmpty), 0, "0"},
        {"FoldersAndAFile", zipOf(withFolders), 1, std::to_string(kPlist.size())},
        {"OneNameSpelledTwice",
         zipOf({stored("Foo.app/Contents/Info.plist", "a"), stored("foo.app/Contents/INFO.plist", "b"),
                stored("./Foo.app/Contents/Info.plist", "c")}),
         1, "1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writeText(dir / (row.name + ".zip"), row.zip);
        const Work work = listed(dir / (row.name + ".zip"), Format::zip, std::nullopt);
        EXPECT_EQ(work.outcome, row.count);
        EXPECT_EQ(work.entries, row.entries);
    }
}

// What the tools write of a bundle with folders, an empty file and links: one entry per file with
// data, in every format, compressed either way.
TEST(ExpandedSizeWork, ArchivesTheToolsWriteReportTheirFilesWithData) {
    TempDir dir("pel-expanded-work");
    const fs::path tree = dir / "tree";
    writeText(tree / "Foo.app/Contents/Info.plist", kPlist);
    writeText(tree / "Foo.app/Contents/MacOS/Foo", std::string(5000, 'x'));
    writeText(tree / "Foo.app/Contents/Resources/a.txt", "a");
    // Too long for a plain header's name, short enough for a POSIX header's prefix and name.
    writeText(tree / ("Foo.app/Contents/Resources/" + std::string(90, 'l') + ".txt"), "long");
    writeText(tree / "Foo.app/Contents/Resources/empty", "");
    fs::create_directories(tree / "Foo.app/Contents/Frameworks");
    fs::create_symlink("Info.plist", tree / "Foo.app/Contents/link");
    fs::create_hard_link(tree / "Foo.app/Contents/Resources/a.txt",
                         tree / "Foo.app/Contents/Resources/hard.txt");
    constexpr std::int64_t kFiles = 4; // the hard link's data is written once, under its first name

    const std::string tar = *FakeTools::realTool("tar");
    const std::string bsdtar = *FakeTools::realTool("bsdtar");
    const std::vector<std::pair<std::string, std::vector<std::string>>> writers = {
        {"GnuTarGnu.tar.gz", {tar, "--format=gnu", "-czf"}},
        {"GnuTarPosix.tbz", {tar, "--format=posix", "-cjf"}},
        {"BsdtarDefault.tar.gz", {bsdtar, "-czf"}},
        {"BsdtarUstar.tbz", {bsdtar, "--format=ustar", "-cjf"}},
        {"Zip.zip", {*FakeTools::realTool("zip"), "-q", "-r", "-y"}},
    };
    for (const auto& [name, argv] : writers) {
        SCOPED_TRACE(name);
        std::vector<std::string> command = argv;
        command.push_back((dir / name).string());
        command.push_back("Foo.app");
        pelsupport::runRealTool(command, tree);
        const Format format = Installer::detectFormat(fileUrl(dir / name));
        const Work work = listed(dir / name, format, std::nullopt);
        EXPECT_FALSE(isUnreadable(work.outcome)) << work.outcome;
        EXPECT_EQ(work.entries, name == "Zip.zip" ? kFiles + 1 : kFiles); // zip stores the hard link twice
    }
}

// Tars without magic, as old writers and both tools' v7 formats make them: refused, whatever their
// checksum, numbers or name. Without the magic a tar bids low, and the Mac's unpacker may take the
// stream for any of the formats that outbid it.
TEST(ExpandedSizeWork, TarsWithoutMagicAreRefused) {
    TempDir dir("pel-expanded-work");
    const fs::path tree = dir / "tree";
    writeText(tree / "Foo.app/Contents/Info.plist", kPlist);
    writeText(tree / "Foo.app/Contents/MacOS/Foo", std::string(70'000, 'x'));
    fs::create_symlink("Info.plist", tree / "Foo.app/Contents/link");
    const std::string tar = *FakeTools::realTool("tar");
    const std::string bsdtar = *FakeTools::realTool("bsdtar");
    for (const auto& [name, argv] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"GnuTarV7.tar.gz", {tar, "--format=v7", "-czf"}},
             {"GnuTarV7.tbz", {tar, "--format=v7", "-cjf"}},
             {"BsdtarV7.tar.gz", {bsdtar, "--format", "v7", "-czf"}},
             {"BsdtarV7.tbz", {bsdtar, "--format", "v7", "-cjf"}},
         }) {
        SCOPED_TRACE(name);
        std::vector<std::string> command = argv;
        command.push_back((dir / name).string());
        command.push_back("Foo.app");
        pelsupport::runRealTool(command, tree);
        EXPECT_EQ(outcome(dir / name, Installer::detectFormat(fileUrl(dir / name))),
                  expandedsize::unreadable("the first header has no tar magic"));
    }

    // By hand: the magic and everything after it zeros, as v7 headers are.
    auto v7 = [](const std::string& name,
                 const std::vector<std::pair<std::size_t, std::string>>& fields = {}) {
        std::string h = tarHeader("", tarOctal(3, 12), '0');
        h.replace(257, 255, zeros(255));
        h.replace(0, 100, zeros(100));
        h.replace(0, name.size(), name);
        return withFields(h, fields) + tarBlocks("abc");
    };
    const struct {
        std::string name;
        std::string tar;
    } rows[] = {
        {"Plain", v7("Foo.app/f")},
        {"TypeNul", v7("Foo.app/f", {{156, std::string(1, '\0')}})},
        {"SignedChecksum",
         [&] {
             std::string h = tarHeader("Foo.app/\xe9", tarOctal(3, 12), '0', true);
             h.replace(257, 255, zeros(255));
             pelsupport::setTarChecksum(h, true);
             return h + tarBlocks("abc");
         }()},
        {"CpioOdcName", v7("070707f")},
        {"CpioNewcName", v7("070701f")},
        {"CpioCrcName", v7("070702f")},
        {"ArName", v7("!<arch>\nf")},
        {"CabinetName", v7("MZ")},
        {"ModeNotANumber", v7("Foo.app/f", {{100, std::string("0000x44\0", 8)}})},
        {"SizeNotANumber", v7("Foo.app/f", {{124, std::string("0000000000z\0", 12)}})},
        {"BadChecksum",
         [&] {
             std::string t = v7("Foo.app/f");
             t[148] = t[148] == '7' ? '6' : '7';
             return t;
         }()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path file = dir / (row.name + ".tar.gz");
        writeText(file, gzipMember(row.tar + endBlocks()));
        const std::string got = outcome(file, Format::targz);
        EXPECT_TRUE(isUnreadable(got)) << got;
    }
}
