// What a listing counts is what stays once the archive is unpacked: a path written again is one
// file at its largest copy, a folder's listing is no file, an entry that gives less than it
// declares is refused, and what the files occupy is their blocks and their folders. The entries it
// reports are the distinct paths of files with data.

#include "PelKit/Core/Proc.hpp"
#include "PelKit/Update/Archive/ArchiveFormat.hpp"
#include "PelKit/Update/Archive/ListingInternal.hpp"

#include "Platform/Errors.hpp"
#include "Platform/FreeSpace.hpp"
#include "Platform/VolumeNames.hpp"
#include "Support/ArchiveBuilder.hpp"
#include "Support/FakeTools.hpp"
#include "Support/ListingOutcome.hpp"
#include "Support/TempDir.hpp"
#include "Support/ZipBytes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace pelkit;
using pelsupport::FakeTools;
using pelsupport::fileUrl;
using pelsupport::paxHeader;
using pelsupport::tarBlocks;
using pelsupport::tarHeader;
using pelsupport::tarOctal;
using pelsupport::TempDir;
using pelsupport::writeText;
namespace fs = std::filesystem;
using Format = ArchiveFormat;
using listingoutcome::isUnreadable;
using listingoutcome::reported;
using listingoutcome::unpackedBy;
using listingoutcome::unreadable;
using pelsupport::bzip2Stream;
using pelsupport::endBlocks;
using pelsupport::gzipMember;
using pelsupport::repeated;
using pelsupport::withFields;

namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kBlock = 4096;

const std::string kPlist = "<plist><dict/></plist>\n";

std::string regular(const std::string& name, const std::string& data) {
    return tarHeader(name, tarOctal(data.size(), 12), '0') + tarBlocks(data);
}

const std::string kPlistEntry = regular("Foo.app/Contents/Info.plist", kPlist);

// One archive of `files` (name, data) in each format, each file stored as the format stores it.
struct Archived {
    std::string suffix;
    ArchiveFormat format;
    std::string bytes;
};

std::vector<Archived> inEveryFormat(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string tar;
    std::vector<zipbytes::Member> members;
    for (const auto& [name, data] : files) {
        tar += regular(name, data);
        members.push_back(zipbytes::deflatedMember(name, data));
    }
    tar += endBlocks();
    return {{".tar.gz", ArchiveFormat::targz, gzipMember(tar)},
            {".tbz", ArchiveFormat::tbz, bzip2Stream(tar)},
            {".zip", ArchiveFormat::zip, zipbytes::zipOf(members)}};
}

} // namespace

// Copies of one path, however the volume lets it be spelled, leave one file: the count is the
// largest copy, the entry is one, and every copy's data is still decompressed. Spellings in
// another case are one path only where the volume folds case.
TEST(WhatStays, APathWrittenAgainCountsOnceAtItsLargestCopy) {
    TempDir dir("pel-what-stays");
    const std::string binary = "Foo.app/Contents/MacOS/Foo";
    const std::string plist = "Foo.app/Contents/Info.plist";
    const struct {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;
        std::int64_t count;
        std::int64_t copies; // the data every copy holds, all decompressed
        std::int64_t entries;
        std::int64_t countApart = -1; // where the volume keeps cases apart; -1: `count`
        std::int64_t entriesApart = -1;
    } rows[] = {
        {"FourCopies",
         {{plist, kPlist},
          {binary, std::string(kMiB, 'a')},
          {binary, std::string(kMiB, 'b')},
          {binary, std::string(kMiB, 'c')},
          {binary, std::string(kMiB, 'd')}},
         kMiB + static_cast<std::int64_t>(kPlist.size()),
         4 * kMiB,
         2},
        {"LargestInTheMiddle",
         {{binary, std::string(3000, 'a')},
          {binary, std::string(70'000, 'b')},
          {binary, std::string(5000, 'c')}},
         70'000,
         78'000,
         1},
        {"SpelledWithDotsAndSlashes",
         {{binary, std::string(9000, 'a')},
          {"./Foo.app//Contents/MacOS/Foo", std::string(9000, 'b')},
          {"/Foo.app/Contents/./MacOS/Foo", std::string(12'000, 'c')}},
         12'000,
         30'000,
         1},
        {"SpelledOtherwise",
         {{binary, std::string(9000, 'a')},
          {"./Foo.app//Contents/MacOS/foo", std::string(9000, 'b')},
          {"foo.app/contents/./macos/FOO", std::string(12'000, 'c')}},
         12'000,
         30'000,
         1,
         30'000,
         3},
    };
    for (const auto& row : rows) {
        for (const Archived& archive : inEveryFormat(row.files)) {
            const fs::path file = dir / (row.name + archive.suffix);
            writeText(file, archive.bytes);
            for (const auto folding :
                 {platform::NameFolding::caseAndComposition, platform::NameFolding::none}) {
                const bool apart = folding == platform::NameFolding::none && row.countApart >= 0;
                SCOPED_TRACE(row.name + archive.suffix + (apart ? " apart" : ""));
                const auto r = reported(file, archive.format, std::int64_t{1} << 40, kBlock, folding);
                EXPECT_EQ(r.outcome, std::to_string(apart ? row.countApart : row.count));
                EXPECT_EQ(r.entries, apart ? row.entriesApart : row.entries);
                EXPECT_GE(r.decompressed, row.copies);
            }
        }
    }
}

// Archives the tools write with a path appended again: both unpackers leave one file, never more
// than the count.
TEST(WhatStays, ToolsLeaveOneFileOfAPathAppendedAgain) {
    TempDir dir("pel-what-stays");
    const fs::path tree = dir / "tree";
    const fs::path binary = tree / "Foo.app/Contents/MacOS/Foo";
    writeText(tree / "Foo.app/Contents/Info.plist", kPlist);
    const std::string tar = *FakeTools::realTool("tar");
    writeText(binary, std::string(200'000, 'a'));
    pelsupport::runRealTool({tar, "-cf", (dir / "foo.tar").string(), "Foo.app"}, tree);
    for (const std::size_t size : {50'000, 120'000}) {
        writeText(binary, std::string(size, 'b'));
        pelsupport::runRealTool({tar, "-rf", (dir / "foo.tar").string(), "Foo.app/Contents/MacOS/Foo"}, tree);
    }
    pelsupport::gzipFile(dir / "foo.tar", dir / "foo.tar.gz");
    const auto r = reported(dir / "foo.tar.gz", ArchiveFormat::targz, std::int64_t{1} << 40);
    const std::int64_t count = 200'000 + static_cast<std::int64_t>(kPlist.size());
    EXPECT_EQ(r.outcome, std::to_string(count));
    EXPECT_EQ(r.entries, 2);
    for (const char* tool : {"tar", "bsdtar"}) {
        const std::int64_t left = unpackedBy(tool, dir / "foo.tar.gz", dir / "out");
        EXPECT_LE(left, count) << tool;
        EXPECT_EQ(left, 120'000 + static_cast<std::int64_t>(kPlist.size())) << tool;
    }
}

// A folder's listing (written by incremental dumps) makes a folder: its data is decompressed as
// work and counted as no file.
TEST(WhatStays, AFolderListingIsWorkAndNoFile) {
    TempDir dir("pel-what-stays");
    std::string listing;
    while (listing.size() < static_cast<std::size_t>(kMiB))
        listing += std::string("Yfile\0", 6);
    listing.resize(kMiB);
    const std::string tar = tarHeader("Foo.app/", tarOctal(kMiB, 12), 'D') + tarBlocks(listing) +
                            regular("Foo.app/Contents/Info.plist", kPlist) + endBlocks();
    writeText(dir / "dump.tar.gz", gzipMember(tar));
    const auto r = reported(dir / "dump.tar.gz", ArchiveFormat::targz, std::int64_t{1} << 40);
    EXPECT_EQ(r.outcome, std::to_string(kPlist.size()));
    EXPECT_EQ(r.entries, 1);
    EXPECT_GE(r.decompressed, kMiB);
    for (const char* tool : {"tar", "bsdtar"})
        EXPECT_EQ(unpackedBy(tool, dir / "dump.tar.gz", dir / "out"),
                  static_cast<std::int64_t>(kPlist.size()))
            << tool;

    // An incremental dump made by GNU tar: its folder listings count nothing.
    const fs::path tree = dir / "tree";
    writeText(tree / "Foo.app/Contents/Info.plist", kPlist);
    writeText(tree / "Foo.app/Contents/MacOS/Foo", std::string(30'000, 'x'));
    pelsupport::runRealTool({*FakeTools::realTool("tar"),
                             "--listed-incremental=" + (dir / "snapshot").string(), "-czf",
                             (dir / "incremental.tar.gz").string(), "Foo.app"},
                            tree);
    const auto made = reported(dir / "incremental.tar.gz", ArchiveFormat::targz, std::int64_t{1} << 40);
    EXPECT_EQ(made.outcome, std::to_string(30'000 + kPlist.size()));
    EXPECT_EQ(made.entries, 2);
}

// A zip entry whose data gives less than its headers declare lies about its size: one unpacker
// writes what the data gives and succeeds, another fails. Refused, whatever its method or wherever
// its sizes are. (A tar cut inside an entry makes both unpackers fail: left to them.)
TEST(WhatStays, AnEntryGivingLessThanItDeclaresIsRefused) {
    TempDir dir("pel-what-stays");
    zipbytes::Member inflatesShort = zipbytes::deflatedMember("Foo.app/Contents/MacOS/Foo", "x");
    inflatesShort.size = 4'000'000'000;
    zipbytes::Member storedShort = zipbytes::stored("Foo.app/Contents/MacOS/Foo", "abc");
    storedShort.size = 3'000'000;
    zipbytes::Member describedShort = zipbytes::deflatedMember("Foo.app/Contents/MacOS/Foo", "xyz");
    describedShort.size = 70'000;
    describedShort.described = true;
    const struct {
        std::string name;
        ArchiveFormat format;
        std::string bytes;
        std::string expected;
    } rows[] = {
        {"ZipInflatesShort.zip", ArchiveFormat::zip, zipbytes::zipOf({inflatesShort}),
         unreadable("an entry unpacks to less than its headers say")},
        {"ZipStoredShort.zip", ArchiveFormat::zip, zipbytes::zipOf({storedShort}),
         unreadable("an entry unpacks to less than its headers say")},
        {"ZipDescribedShort.zip", ArchiveFormat::zip, zipbytes::zipOf({describedShort}),
         unreadable("an entry unpacks to less than its headers say")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writeText(dir / row.name, row.bytes);
        EXPECT_EQ(reported(dir / row.name, row.format, std::int64_t{1} << 40).outcome, row.expected);
    }
    // unzip writes the one byte the data gives and reports success.
    const auto unzip = FakeTools::realTool("unzip");
    ASSERT_TRUE(unzip);
    const ProcResult r =
        Proc::run(*unzip, {"-o", (dir / "ZipInflatesShort.zip").string(), "-d", (dir / "out").string()}, 60);
    EXPECT_EQ(r.status, 0) << r.stdErr;
    EXPECT_EQ(pelsupport::regularFileBytes(dir / "out"), 1);
}

// What the files occupy: each file's largest copy rounded up to the volume's block, and a block
// for each folder, named or implied by a path, and for each symbolic link; empty files nothing.
TEST(WhatStays, WhatTheFilesOccupyIsTheirBlocksAndFolders) {
    TempDir dir("pel-what-stays");
    const std::vector<std::pair<std::string, std::string>> files = {
        {"Foo.app/Contents/A/one", "x"},
        {"Foo.app/Contents/A/block", std::string(4096, 'b')},
        {"Foo.app/Contents/B/overBlock", std::string(4097, 'c')},
        {"Foo.app/Contents/B/overBlock", std::string(100, 'd')}, // a smaller copy takes nothing
        {"Foo.app/Contents/B/empty", ""},
    };
    // Folders: Foo.app, Contents, A, B.
    const struct {
        std::int64_t block;
        std::int64_t onDisk;
    } volumes[] = {{4096, 4096 + 4096 + 8192 + 4 * 4096}, {512, 512 + 4096 + 4608 + 4 * 512}};
    for (const Archived& archive : inEveryFormat(files)) {
        writeText(dir / ("tree" + archive.suffix), archive.bytes);
        for (const auto& volume : volumes) {
            SCOPED_TRACE(archive.suffix + " " + std::to_string(volume.block));
            const auto r =
                reported(dir / ("tree" + archive.suffix), archive.format, std::nullopt, volume.block);
            EXPECT_EQ(r.outcome, std::to_string(1 + 4096 + 4097));
            EXPECT_EQ(r.entries, 3);
            EXPECT_EQ(r.onDisk, volume.onDisk);
        }
    }

    // Named folders and links, as the tools write them, count what the tree holds.
    const fs::path tree = dir / "made";
    writeText(tree / "Foo.app/Contents/Info.plist", kPlist);
    writeText(tree / "Foo.app/Contents/MacOS/Foo", std::string(10'000, 'x'));
    fs::create_directories(tree / "Foo.app/Contents/Resources/Empty");
    fs::create_symlink("../Info.plist", tree / "Foo.app/Contents/MacOS/link");
    // Folders: Foo.app, Contents, MacOS, Resources, Empty; and the link.
    const std::int64_t expected = kBlock + 3 * kBlock + 5 * kBlock + kBlock;
    const std::string bsdtar = *FakeTools::realTool("bsdtar");
    const std::string tar = *FakeTools::realTool("tar");
    for (const auto& [name, argv] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"gnu.tar.gz", {tar, "-czf"}},
             {"bsd.tbz", {bsdtar, "-cjf"}},
             {"zip.zip", {*FakeTools::realTool("zip"), "-qry", "--symlinks"}},
         }) {
        SCOPED_TRACE(name);
        std::vector<std::string> command = argv;
        command.push_back((dir / name).string());
        command.push_back("Foo.app");
        pelsupport::runRealTool(command, tree);
        const ArchiveFormat format = name.ends_with(".zip")   ? ArchiveFormat::zip
                                     : name.ends_with(".tbz") ? ArchiveFormat::tbz
                                                              : ArchiveFormat::targz;
        const auto r = reported(dir / name, format, std::nullopt);
        EXPECT_EQ(r.outcome, std::to_string(10'000 + kPlist.size()));
        EXPECT_EQ(r.onDisk, expected);
    }
}

// The entries a listing reports are the distinct paths of files with data, spelled however an
// unpacker would write them to one file; such a path counts once, at its largest copy.
TEST(WhatStays, EntriesAreTheDistinctPathsOfFilesWithData) {
    TempDir dir("pel-what-stays");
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
        // Where the volume keeps cases and compositions apart: the files of one byte each that
        // stay; -1: as where it folds them.
        std::int64_t apart = -1;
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
         1, "1", 3},
        {"UnicodeSpellingsOfOnePath",
         gzipMember(regular("Caf\xc3\xa9.app/x", "a") + regular("Cafe\xcc\x81.app/x", "b") +
                    regular("CAF\xc3\x89.APP/X", "c") + regular("CAFE\xcc\x81.app/x", "d") + endBlocks()),
         1, "1", 4},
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
         1, "1", 2},
        {"Bzip2OneEmptyFileManyTimes",
         bzip2Stream(kPlistEntry) + repeated(bzip2Stream, thousandEmpty, 10) + bzip2Stream(endBlocks()), 1,
         std::to_string(kPlist.size())},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool bzip2 = row.tar.starts_with("BZh");
        const fs::path file = dir / (row.name + (bzip2 ? ".tbz" : ".tar.gz"));
        writeText(file, row.tar);
        const Format format = bzip2 ? Format::tbz : Format::targz;
        const auto folded =
            reported(file, format, std::nullopt, kBlock, platform::NameFolding::caseAndComposition);
        EXPECT_EQ(folded.outcome, row.count);
        EXPECT_EQ(folded.entries, row.entries);
        const auto apart = reported(file, format, std::nullopt);
        EXPECT_EQ(apart.outcome, row.apart >= 0 ? std::to_string(row.apart) : row.count);
        EXPECT_EQ(apart.entries, row.apart >= 0 ? row.apart : row.entries);
    }
}

// Zips: folders and entries that declare nothing add no entry; one name spelled twice is one, and
// counts once, where the volume folds case (else each spelling in another case counts).
TEST(WhatStays, ZipEntriesAreTheDistinctPathsOfFilesWithData) {
    using namespace zipbytes;
    TempDir dir("pel-what-stays");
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
        std::int64_t apart = -1; // files of one byte where the volume keeps cases apart
    } rows[] = {
        {"ManyEmptyEntries", zipOf(manyEmpty), 0, "0"},
        {"FoldersAndAFile", zipOf(withFolders), 1, std::to_string(kPlist.size())},
        {"OneNameSpelledTwice",
         zipOf({stored("Foo.app/Contents/Info.plist", "a"), stored("foo.app/Contents/INFO.plist", "b"),
                stored("./Foo.app/Contents/Info.plist", "c")}),
         1, "1", 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writeText(dir / (row.name + ".zip"), row.zip);
        const auto folded = reported(dir / (row.name + ".zip"), Format::zip, std::nullopt, kBlock,
                                     platform::NameFolding::caseAndComposition);
        EXPECT_EQ(folded.outcome, row.count);
        EXPECT_EQ(folded.entries, row.entries);
        const auto apart = reported(dir / (row.name + ".zip"), Format::zip, std::nullopt);
        EXPECT_EQ(apart.outcome, row.apart >= 0 ? std::to_string(row.apart) : row.count);
        EXPECT_EQ(apart.entries, row.apart >= 0 ? row.apart : row.entries);
    }
}

// What the tools write of a bundle with folders, an empty file and links: one entry per file with
// data, in every format, compressed either way.
TEST(WhatStays, ArchivesTheToolsWriteReportTheirFilesWithData) {
    TempDir dir("pel-what-stays");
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
        const Format format = detectArchiveFormat(fileUrl(dir / name));
        const auto work = reported(dir / name, format, std::nullopt);
        EXPECT_FALSE(isUnreadable(work.outcome)) << work.outcome;
        EXPECT_EQ(work.entries, name == "Zip.zip" ? kFiles + 1 : kFiles); // zip stores the hard link twice
    }
}

// Past the paths it remembers, a file counts whole every time it comes, even at a path met
// before, and buys no entry; a folder adds nothing. Fills the memory with distinct paths.
TEST(WhatStays, PastTheRememberedPathsEachFileCountsWhole) {
    listing::Bounds bounds;
    bounds.blockSize = kBlock;
    listing::WhatStays stays(bounds);
    // The folder "d" and its files: as many paths as it remembers.
    const std::int64_t files = static_cast<std::int64_t>(listing::WhatStays::kRemembered) - 1;
    for (std::int64_t i = 0; i < files; ++i)
        ASSERT_EQ(stays.file(fmt::format("d/{}", i), 1), 1);
    EXPECT_EQ(stays.entries(), files);
    const std::int64_t filled = (files + 1) * kBlock;
    EXPECT_EQ(stays.onDisk(), filled);

    const struct {
        std::string path;
        std::int64_t size;
    } past[] = {{"late", 5000}, {"late", 5000}, {"late", 100}, {"d/0", 1}, {"new/folder/file", 1}};
    std::int64_t occupied = filled;
    for (const auto& file : past) {
        SCOPED_TRACE(file.path);
        EXPECT_EQ(stays.file(file.path, file.size), file.size);
        occupied += platform::inWholeBlocks(file.size, kBlock);
        EXPECT_EQ(stays.onDisk(), occupied);
    }
    stays.folder("another/");
    EXPECT_EQ(stays.onDisk(), occupied);
    EXPECT_EQ(stays.entries(), files);
}
