// What a tar's extended records, hard links, attributes, symbolic links and volume label make of
// the count, against what bsdtar and GNU tar leave: a record either unpacker stops at is refused,
// a copy a hard link keeps counts, attributes and links take blocks, and a label without magic is
// read where bsdtar reads it as a tar.

#include "PelKit/Update/Archive/ListingInternal.hpp"

#include "Support/ArchiveBuilder.hpp"
#include "Support/FakeTools.hpp"
#include "Support/ListingOutcome.hpp"
#include "Support/TempDir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using namespace pelkit;
using pelsupport::FakeTools;
using pelsupport::paxHeader;
using pelsupport::paxHeaderOf;
using pelsupport::paxRecord;
using pelsupport::tarBlocks;
using pelsupport::tarHeader;
using pelsupport::tarOctal;
using pelsupport::TempDir;
using pelsupport::writeText;
namespace fs = std::filesystem;
using listingoutcome::leftBy;
using listingoutcome::outcome;
using listingoutcome::reported;
using listingoutcome::unreadable;
using pelsupport::endBlocks;
using pelsupport::gzipMember;
using pelsupport::withFields;
using pelsupport::zeros;

namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t k20MiB = 20 * kMiB;
constexpr std::int64_t kBlock = 4096;

std::string regular(const std::string& name, const std::string& data) {
    return tarHeader(name, tarOctal(data.size(), 12), '0') + tarBlocks(data);
}

// A cabinet of one stored file "a" holding `data`.
std::string cabinetOf(const std::string& data) {
    auto le = [](std::uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xff);
        return out;
    };
    const std::string name("a\0", 2);
    const std::uint32_t files = 36 + 8;
    const std::uint32_t blocks = files + 16 + static_cast<std::uint32_t>(name.size());
    const auto size = static_cast<std::uint32_t>(data.size());
    const std::string header = "MSCF" + le(0, 4) + le(blocks + 8 + size, 4) + le(0, 4) + le(files, 4) +
                               le(0, 4) + le(3, 1) + le(1, 1) + le(1, 2) + le(1, 2) + le(0, 2) +
                               le(0x1234, 2) + le(0, 2);
    const std::string folder = le(blocks, 4) + le(1, 2) + le(0, 2);
    const std::string file =
        le(size, 4) + le(0, 4) + le(0, 2) + le(0x5021, 2) + le(0, 2) + le(0x20, 2) + name;
    return header + folder + file + le(0, 4) + le(size, 2) + le(size, 2) + data;
}

class TarRecords : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"bsdtar", "tar"}) {
            if (!FakeTools::realTool(tool)) GTEST_SKIP() << "no " << tool;
        }
    }
    fs::path save(const std::string& name, const std::string& tar) {
        writeText(dir / (name + ".tar.gz"), gzipMember(tar));
        return dir / (name + ".tar.gz");
    }
    listingoutcome::Left left(const std::string& tool, const fs::path& archive,
                              std::vector<std::string> options = {}) {
        std::vector<std::string> unpack = {*FakeTools::realTool(tool)};
        unpack.insert(unpack.end(), options.begin(), options.end());
        for (const std::string& arg :
             {std::string("-xf"), archive.string(), std::string("-C"), (dir / "out").string()})
            unpack.push_back(arg);
        return leftBy(unpack, dir / "out");
    }

    TempDir dir{"pel-tar-records"};
};

// Foo.app below `tree` as bsdtar and GNU tar (in the pax form, with `gnuOption`) write it, gzipped
// into `dir`: each writer's name and its file.
std::vector<std::pair<std::string, fs::path>> tarredByBoth(const fs::path& tree, const fs::path& dir,
                                                           const std::string& gnuOption) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> writers = {
        {"bsdtar", {*FakeTools::realTool("bsdtar"), "-czf"}},
        {"gnu", {*FakeTools::realTool("tar"), gnuOption, "--format=posix", "-czf"}},
    };
    std::vector<std::pair<std::string, fs::path>> out;
    for (const auto& [name, write] : writers) {
        const fs::path file = dir / (name + ".tar.gz");
        std::vector<std::string> command = write;
        command.push_back(file.string());
        command.push_back("Foo.app");
        pelsupport::runRealTool(command, tree);
        out.emplace_back(name, file);
    }
    return out;
}

// What bsdtar unpacks `file` to, in `into` made afresh.
void unpackedByBsdtar(const fs::path& file, const fs::path& into) {
    fs::remove_all(into);
    fs::create_directories(into);
    pelsupport::runRealTool({*FakeTools::realTool("bsdtar"), "-xf", file.string(), "-C", into.string()});
}

} // namespace

// An extended header whose records either unpacker stops at, then a size of 0, before an entry
// whose own header says 20 MiB: the unpacker that stops unpacks the header's 20 MiB, so the
// listing refuses it rather than skip the record. Records both read alike are counted.
TEST_F(TarRecords, ARecordAnUnpackerStopsAtIsRefused) {
    const std::string small = regular("small", std::string(9, 's'));
    const std::string big = tarHeader("big", tarOctal(k20MiB, 12), '0') + zeros(k20MiB) + endBlocks();
    const std::string size0 = paxRecord("size", "0");
    const std::string comment = paxRecord("comment", "x");
    const std::string badRecord = unreadable("an extended header cannot be read");
    const std::string badKey = unreadable("an extended header's key cannot be read");
    const struct {
        std::string name;
        std::string records; // the extended header's data
        std::string expected;
        std::vector<std::string> unpackTheHeadersSize; // the tools shown unpacking 20 MiB
    } rows[] = {
        {"EmptyKey", paxRecord("", "x") + size0, badKey, {}},
        {"NulInTheKey", paxRecord(std::string("a\0b", 3), "x") + size0, badKey, {"bsdtar", "tar"}},
        // One skips the blanks before the key, the other keeps them: one reads "size", the other
        // an unknown key.
        {"BlanksBeforeTheKey", "11  size=0\n", badKey, {"bsdtar"}},
        {"TabBeforeTheKey", "11 \tsize=0\n", badKey, {"bsdtar"}},
        {"RecordOver999999Bytes",
         paxRecord("comment", std::string(1'000'000, 'c')) + size0,
         unreadable("an extended header's record of more than 999,999 bytes"),
         {"bsdtar"}},
        {"NoEquals", "9 abcde\n" + size0, badRecord, {"bsdtar", "tar"}},
        {"NoLineFeed", comment.substr(0, comment.size() - 1) + size0, badRecord, {"bsdtar", "tar"}},
        {"LengthNotDecimal", "1x comment=x\n" + size0, badRecord, {"bsdtar", "tar"}},
        {"LengthWithASign", "+" + comment + size0, badRecord, {"bsdtar", "tar"}},
        {"BlankBeforeTheLength", " " + comment + size0, badRecord, {"bsdtar", "tar"}},
        {"LengthPastTheData", "99 comment=x\n" + size0, badRecord, {"bsdtar", "tar"}},
        {"LengthShort", "5 comment=x\n" + size0, badRecord, {"bsdtar", "tar"}},
        // Read alike by both: the size applies and the 20 MiB are no entry.
        {"RecordOf999999Bytes", paxRecord("comment", std::string(999'999 - 16, 'c')) + size0, "9", {}},
        {"KeyHoldingBlanks", paxRecord("a key", "x") + size0, "9", {}},
    };
    ASSERT_EQ(paxRecord("comment", std::string(999'999 - 16, 'c')).size(), 999'999u);
    // The other way round: GNU tar reads a size after blanks that bsdtar keeps in the key, before
    // an entry whose header says 0 and whose 20 MiB the listing would take for the end.
    for (const std::string lead : {" ", "\t"}) {
        SCOPED_TRACE(lead == " " ? "blank" : "tab");
        const fs::path file =
            save("LeadingBlank", small + paxHeaderOf(paxRecord(lead + "size", std::to_string(k20MiB))) +
                                     tarHeader("big", tarOctal(0, 12), '0') + zeros(k20MiB) + endBlocks());
        EXPECT_EQ(outcome(file, ArchiveFormat::targz), badKey);
        EXPECT_GE(left("tar", file).bytes, k20MiB);
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path file = save(row.name, small + paxHeaderOf(row.records) + big);
        EXPECT_EQ(outcome(file, ArchiveFormat::targz), row.expected);
        for (const std::string& tool : row.unpackTheHeadersSize)
            EXPECT_GE(left(tool, file).bytes, k20MiB) << tool;
        if (row.expected == "9") {
            for (const char* tool : {"bsdtar", "tar"})
                EXPECT_EQ(left(tool, file).bytes, 9) << tool;
        }
    }
}

// A hard link to a path keeps the copy written there so far; the unpackers remove the path before
// writing it again, so each copy a link keeps stays. Counted whichever way the link names its
// target, and as GNU tar appends a path and a link to it again and again.
TEST_F(TarRecords, ACopyAHardLinkKeepsCounts) {
    const std::string a = regular("Foo.app/A", std::string(kMiB, 'a'));
    const std::string b = regular("Foo.app/A", std::string(kMiB, 'b'));
    auto link = [](const std::string& name, const std::string& target) {
        return withFields(tarHeader(name, tarOctal(0, 12), '1'), {{157, target}});
    };
    std::string longLink =
        withFields(tarHeader("././@LongLink", tarOctal(10, 12), 'K'), {{257, std::string("ustar  \0", 8)}}) +
        tarBlocks("Foo.app/A");
    const struct {
        std::string name;
        std::string tar;
        std::int64_t count;
    } rows[] = {
        {"Linked", a + link("Foo.app/L", "Foo.app/A") + b, 2 * kMiB},
        {"LinkedSpelledOtherwise", a + link("Foo.app/L", "./Foo.app//A") + b, 2 * kMiB},
        {"LinkedByAnExtendedHeader",
         a + paxHeader({{"linkpath", "Foo.app/A"}}) + link("Foo.app/L", "other") + b, 2 * kMiB},
        {"LinkedByAnExtendedHeaderNameEndingAtANul",
         a + paxHeader({{"linkpath", std::string("Foo.app/A\0junk", 15)}}) + link("Foo.app/L", "other") + b,
         2 * kMiB},
        {"LinkedByALongLinkName",
         a + longLink + withFields(link("Foo.app/L", "other"), {{257, std::string("ustar  \0", 8)}}) + b,
         2 * kMiB},
        {"TwiceLinkedOnce", a + link("Foo.app/L", "Foo.app/A") + b + link("Foo.app/M", "Foo.app/A") + a,
         3 * kMiB},
        // Linked before its first copy, or written again without a link since: one copy stays.
        {"LinkedBefore", link("Foo.app/L", "Foo.app/A") + a + b, kMiB},
        {"LinkToAnother", a + regular("Foo.app/B", "x") + link("Foo.app/L", "Foo.app/B") + b, kMiB + 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path file = save(row.name, row.tar + endBlocks());
        EXPECT_EQ(outcome(file, ArchiveFormat::targz), std::to_string(row.count));
        for (const char* tool : {"bsdtar", "tar"})
            EXPECT_EQ(left(tool, file).bytes, row.count) << tool;
    }

    // Six rounds of GNU tar appending a 4 MiB file and a new link to it.
    const fs::path tree = dir / "tree";
    const std::string tar = *FakeTools::realTool("tar");
    const fs::path archive = dir / "appended.tar";
    for (int round = 0; round < 6; ++round) {
        fs::remove(tree / "Foo.app/Foo");
        writeText(tree / "Foo.app/Foo", std::string(4 * kMiB, static_cast<char>('a' + round)));
        const std::string name = fmt::format("Foo.app/link{}", round);
        fs::create_hard_link(tree / "Foo.app/Foo", tree / name);
        pelsupport::runRealTool({tar, round == 0 ? "-cf" : "-rf", archive.string(), "Foo.app/Foo", name},
                                tree);
    }
    pelsupport::gzipFile(archive, dir / "appended.tar.gz");
    EXPECT_EQ(outcome(dir / "appended.tar.gz", ArchiveFormat::targz), std::to_string(24 * kMiB));
    for (const char* tool : {"bsdtar", "tar"})
        EXPECT_EQ(left(tool, dir / "appended.tar.gz").bytes, 24 * kMiB) << tool;
}

// Extended attributes and symbolic links take room on the volume though they hold no file data: an
// entry's attributes (names and values) in whole blocks, a block for each symbolic link. What the
// tools write of a tree of empty files with attributes and of long links takes no more than the
// listing's onDisk, and their attributes are written.
TEST_F(TarRecords, AttributesAndSymbolicLinksTakeBlocks) {
    const fs::path tree = dir / "tree";
    constexpr int kFiles = 100;
    const std::string value(3000, 'v');
    // 900 bytes, in components a name may hold.
    std::string target;
    while (target.size() < 900)
        target += "d/";
    for (int i = 0; i < kFiles; ++i) {
        const fs::path file = tree / fmt::format("Foo.app/Contents/a/e{}", i);
        writeText(file, "");
        ASSERT_EQ(::setxattr(file.c_str(), "user.big", value.data(), value.size(), 0), 0) << errno;
        fs::create_directories(tree / "Foo.app/Contents/l");
        fs::create_symlink(target, tree / fmt::format("Foo.app/Contents/l/l{}", i));
    }
    // Folders: Foo.app, Contents, a, l.
    const std::int64_t expected = (kFiles + kFiles + 4) * kBlock;
    for (const auto& [writer, file] : tarredByBoth(tree, dir.path(), "--xattrs")) {
        SCOPED_TRACE(writer);
        const auto r = reported(file, ArchiveFormat::targz, std::nullopt, kBlock);
        EXPECT_EQ(r.outcome, "0");
        EXPECT_EQ(r.onDisk, expected);
        // GNU tar writes attributes only when asked.
        EXPECT_LE(left("bsdtar", file).occupied, r.onDisk);
        EXPECT_LE(left("tar", file, {"--xattrs"}).occupied, r.onDisk);
        // The attributes are written.
        unpackedByBsdtar(file, dir / "out");
        EXPECT_EQ(::getxattr((dir / "out/Foo.app/Contents/a/e7").c_str(), "user.big", nullptr, 0), 3000);
    }

    // By hand: one attribute in both forms is one; a global header may set none.
    const std::string encoded(4000, 'A'); // 3000 bytes in base64
    const std::string file = regular("Foo.app/f", "x");
    const struct {
        std::string name;
        std::string tar;
        std::string expected;
        std::int64_t onDisk = 0;
    } rows[] = {
        {"BothForms",
         paxHeader({{"SCHILY.xattr.user.big", value}, {"LIBARCHIVE.xattr.user%2Ebig", encoded}}) + file, "1",
         3 * kBlock},
        {"TwoAttributesPastABlock",
         paxHeader({{"SCHILY.xattr.user.a", value}, {"SCHILY.xattr.user.b", value}}) + file, "1", 4 * kBlock},
        {"GlobalAttribute", paxHeader({{"SCHILY.xattr.user.big", value}}, 'g') + file,
         unreadable("a global header that sets names or attributes")},
        {"GlobalPath", paxHeader({{"path", "Foo.app/g"}}, 'g') + file,
         unreadable("a global header that sets names or attributes")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto r =
            reported(save(row.name, row.tar + endBlocks()), ArchiveFormat::targz, std::nullopt, kBlock);
        EXPECT_EQ(r.outcome, row.expected);
        if (row.onDisk != 0) {
            EXPECT_EQ(r.onDisk, row.onDisk);
        }
    }
}

// GNU tar writes a volume label without magic. bsdtar reads it as a tar unless another of its
// readers bids higher: a cabinet's, also behind an executable's stub found in a later file's data,
// and a reader of text lines where the name fills its field. The listing reads every other label,
// whatever other format's signature it begins with.
TEST_F(TarRecords, AVolumeLabelWithoutMagicIsReadWhereBsdtarReadsATar) {
    const fs::path tree = dir / "tree";
    writeText(tree / "Foo.app/Contents/Info.plist", "<plist/>\n");
    writeText(tree / "Foo.app/Contents/MacOS/Foo", std::string(70'000, 'x'));
    const std::string tar = *FakeTools::realTool("tar");
    const std::string noMagic = unreadable("the first header has no tar magic");
    for (const std::string& label : std::vector<std::string>{"Foo 1.0",
                                                             "Backup of 2026-01-01",
                                                             "Version=2.0",
                                                             "PKG tools 2.0",
                                                             "7zip helper 1.0",
                                                             "Rar!ity 1.0",
                                                             "0707 release",
                                                             "070707",
                                                             "070701",
                                                             "#mtree",
                                                             "a=b",
                                                             "ab-lh5-",
                                                             "xar!",
                                                             "ISc(",
                                                             "WARC/1.0",
                                                             "!<arch>",
                                                             "\xc7\x71 cpio",
                                                             "\x71\xc7 cpio",
                                                             "Çq",
                                                             std::string(99, 'L'),
                                                             "MSCF",
                                                             "MZ editor 3.1",
                                                             "MZ"}) {
        SCOPED_TRACE(label);
        const fs::path file = dir / "label.tar.gz";
        fs::remove(file);
        pelsupport::runRealTool({tar, "--format=gnu", "--label=" + label, "-czf", file.string(), "Foo.app"},
                                tree);
        const bool other = label.starts_with("MSCF") || label.starts_with("MZ");
        EXPECT_EQ(outcome(file, ArchiveFormat::targz), other ? noMagic : "70009");
        if (!other) {
            for (const char* tool : {"bsdtar", "tar"})
                EXPECT_EQ(left(tool, file).bytes, 70'009) << tool;
        }
    }
    // bsdtar reads a label named as a cabinet begins as a cabinet.
    const fs::path cabinet = dir / "cabinet.tar.gz";
    pelsupport::runRealTool({tar, "--format=gnu", "--label=MSCF", "-czf", cabinet.string(), "Foo.app"}, tree);
    EXPECT_EQ(left("bsdtar", cabinet).bytes, 0);

    // Streams that begin with such labels and that bsdtar reads as another format: a cabinet in a
    // file's data behind a label named as an executable's stub, and mtree lines after a label whose
    // name and numbers leave the first line without a NUL.
    const std::string member = regular("Foo.app/p", std::string(3000, 'p'));
    std::string mtreeLabel(512, '\0');
    mtreeLabel.replace(0, 100, "#mtree" + std::string(94, ' '));
    mtreeLabel.replace(100, 48, "0000644 0000000 0000000 00000000000 00000000000 ");
    mtreeLabel[156] = 'V';
    const std::string lines =
        "\nfoo type=file size=4000\n" + std::string(70, 'x') + "\n" + std::string(200, 'y') + "\n";
    mtreeLabel.replace(157, lines.size(), lines);
    mtreeLabel = withFields(mtreeLabel, {});
    mtreeLabel.replace(148, 8, fmt::format("{:07o} ", [&] {
                           std::int64_t sum = 0;
                           for (std::size_t i = 0; i < 512; ++i)
                               sum += i >= 148 && i < 156 ? ' ' : static_cast<unsigned char>(mtreeLabel[i]);
                           return sum;
                       }()));
    const struct {
        std::string name;
        std::string tar;
        std::int64_t bsdtarWrites;
    } others[] = {
        {"CabinetBehindAStub",
         withFields(tarHeader("MZ editor 3.1", zeros(12), 'V'), {{257, zeros(8)}}) +
             regular("Foo.app/cab", cabinetOf(std::string(1000, 'c'))) + endBlocks(),
         1000},
        {"MtreeLines", mtreeLabel + member + endBlocks(), 4000},
    };
    // GNU tar writes no label past 99 bytes: one whose name fills the field is refused whatever
    // follows it.
    EXPECT_EQ(outcome(save("FullName",
                           withFields(tarHeader(std::string(100, 'L'), zeros(12), 'V'), {{257, zeros(8)}}) +
                               member + endBlocks()),
                      ArchiveFormat::targz),
              noMagic);
    for (const auto& row : others) {
        SCOPED_TRACE(row.name);
        const fs::path file = save(row.name, row.tar);
        EXPECT_EQ(outcome(file, ArchiveFormat::targz), noMagic);
        EXPECT_EQ(left("bsdtar", file).bytes, row.bsdtarWrites);
    }

    // A disk image's volume descriptor where a reader of images looks for one, 32 KiB in: the
    // label bids lower than it.
    std::string label = tarHeader("Foo 1.0", std::string(12, '\0'), 'V');
    label = withFields(label, {{257, zeros(8)}});
    std::string data = zeros(64 * 1024);
    data.replace(32768 - 1024, 6,
                 "\x01"
                 "CD001");
    const std::string image = label + regular("Foo.app/data", data) + endBlocks();
    ASSERT_EQ(image.substr(32768, 6), "\x01"
                                      "CD001");
    EXPECT_EQ(outcome(save("image", image), ArchiveFormat::targz),
              unreadable("a volume label without magic before a disk image's descriptor"));
}

// Access-control lists are restored by the unpackers running as root as attributes of each file:
// 300 entries take a block of their own on ext4 beside an empty file. The listing counts them as
// the attributes are counted, and what the tools leave takes no more than its onDisk.
TEST_F(TarRecords, AccessControlListsTakeBlocks) {
    const fs::path tree = dir / "tree";
    constexpr int kFiles = 40;
    constexpr std::uint32_t kEntries = 300;
    // The kernel's form: a version, then a tag, permissions and id per entry, sorted by tag and id.
    auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        std::string e(8, '\0');
        std::memcpy(e.data(), &tag, 2);
        std::memcpy(e.data() + 2, &perm, 2);
        std::memcpy(e.data() + 4, &id, 4);
        return e;
    };
    std::string list("\x02\0\0\0", 4);
    list += entry(0x01, 6, ~0u);
    for (std::uint32_t id = 1000; id < 1000 + kEntries - 4; ++id)
        list += entry(0x02, 4, id);
    list += entry(0x04, 4, ~0u) + entry(0x10, 4, ~0u) + entry(0x20, 4, ~0u);
    for (int i = 0; i < kFiles; ++i) {
        const fs::path file = tree / fmt::format("Foo.app/Contents/e{}", i);
        writeText(file, "");
        ASSERT_EQ(::setxattr(file.c_str(), "system.posix_acl_access", list.data(), list.size(), 0), 0)
            << errno;
    }
    for (const auto& [writer, file] : tarredByBoth(tree, dir.path(), "--acls")) {
        SCOPED_TRACE(writer);
        const auto r = reported(file, ArchiveFormat::targz, std::nullopt, kBlock);
        EXPECT_EQ(r.outcome, "0");
        const auto byBsdtar = left("bsdtar", file);
        EXPECT_GE(byBsdtar.occupied, kFiles * kBlock);
        EXPECT_LE(byBsdtar.occupied, r.onDisk);
        EXPECT_LE(left("tar", file, {"--acls"}).occupied, r.onDisk);
        // The lists are restored.
        unpackedByBsdtar(file, dir / "out");
        EXPECT_EQ(
            ::getxattr((dir / "out/Foo.app/Contents/e7").c_str(), "system.posix_acl_access", nullptr, 0),
            static_cast<ssize_t>(list.size()));
    }

    // By hand: entries as short as their text allows ("u:1:r,") take 8 bytes each; a global
    // header may set none.
    std::string shortList = "u::rw,g::r,o::r,m::r";
    for (int id = 1; id < 10; ++id)
        shortList += fmt::format(",u:{}:r", id);
    std::string manyShort;
    for (int i = 0; i < 20; ++i) {
        // 490 bytes of text, 4 + 8 * 13 = 108 stored, a block apiece on ext4.
        manyShort +=
            paxHeader({{"SCHILY.acl.access", shortList}}) + regular(fmt::format("Foo.app/s{}", i), "");
    }
    const fs::path shortFile = save("ShortEntries", manyShort + endBlocks());
    const auto r = reported(shortFile, ArchiveFormat::targz, std::nullopt, kBlock);
    EXPECT_EQ(r.outcome, "0");
    EXPECT_LE(left("bsdtar", shortFile).occupied, r.onDisk);
    EXPECT_GE(r.onDisk, 20 * kBlock);
    // On a volume of 512-byte blocks the stored list of 64 short entries (516 bytes) takes two
    // blocks, though its text and name take one.
    std::string sixtyFour = "u::rw,g::r,o::r,m::r";
    for (int id = 1; id <= 60; ++id)
        sixtyFour += fmt::format(",u:{}:r", id);
    const fs::path one = save("SixtyFourEntries", paxHeader({{"SCHILY.acl.access", sixtyFour}}) +
                                                      regular("Foo.app/f", "") + endBlocks());
    unpackedByBsdtar(one, dir / "out");
    const ssize_t stored = ::getxattr((dir / "out/Foo.app/f").c_str(), "system.posix_acl_access", nullptr, 0);
    ASSERT_EQ(stored, 4 + 8 * 64);
    ASSERT_LT(sixtyFour.size() + std::string("SCHILY.acl.access").size(), 512u);
    // Foo.app takes a block of its own.
    EXPECT_GE(reported(one, ArchiveFormat::targz, std::nullopt, 512).onDisk,
              512 + (stored + 511) / 512 * 512);
    const auto global = reported(save("GlobalList", paxHeader({{"SCHILY.acl.access", shortList}}, 'g') +
                                                        regular("Foo.app/f", "x") + endBlocks()),
                                 ArchiveFormat::targz, std::nullopt, kBlock);
    EXPECT_EQ(global.outcome, unreadable("a global header that sets names or attributes"));
}

// Names as both unpackers read them: an extended header's path or sparse name ends at a NUL, so a
// later copy at the name before it is the same file; and two long link names for one entry, which
// the unpackers read each its own way, are refused.
TEST_F(TarRecords, NamesEndAtANulAndAnEntryHasOneLongLinkName) {
    const std::string a = std::string(kMiB, 'a');
    const struct {
        std::string name;
        std::string key;
    } rows[] = {{"PathEndingAtANul", "path"}, {"SparseNameEndingAtANul", "GNU.sparse.name"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path file =
            save(row.name, paxHeader({{row.key, std::string("Foo.app/A\0junk", 14)}}) +
                               regular("Foo.app/X", a) + regular("Foo.app/A", a) + endBlocks());
        EXPECT_EQ(outcome(file, ArchiveFormat::targz), std::to_string(kMiB));
        for (const char* tool : {"bsdtar", "tar"})
            EXPECT_EQ(left(tool, file).bytes, kMiB) << tool;
    }

    auto longLink = [](const std::string& target) {
        return withFields(tarHeader("././@LongLink", tarOctal(target.size() + 1, 12), 'K'),
                          {{257, std::string("ustar  \0", 8)}}) +
               tarBlocks(target);
    };
    const std::string link = withFields(tarHeader("Foo.app/L", tarOctal(0, 12), '1'),
                                        {{157, "other"}, {257, std::string("ustar  \0", 8)}});
    const fs::path twice =
        save("TwoLongLinks", regular("Foo.app/A", a) + regular("Foo.app/B", "b") + longLink("Foo.app/A") +
                                 longLink("Foo.app/B") + link + regular("Foo.app/A", a) + endBlocks());
    EXPECT_EQ(outcome(twice, ArchiveFormat::targz), unreadable("two long link names for one entry"));
}
