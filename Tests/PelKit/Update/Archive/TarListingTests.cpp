// The compressed-tar listing against what the real unpackers make of an archive: crafted archives
// that one of them reads otherwise are refused or counted at what it writes, archives every tool at
// hand writes are counted at what they unpack to, tars without magic are refused, and a bomb's
// listing ends at the room or a stop.

#include "PelKit/Update/Archive/ArchiveFormat.hpp"
#include "PelKit/Update/Archive/ListingInternal.hpp"

#include "Platform/Errors.hpp"
#include "Support/ArchiveBuilder.hpp"
#include "Support/FakeTools.hpp"
#include "Support/ListingOutcome.hpp"
#include "Support/TempDir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stop_token>

using namespace pelkit;
using pelsupport::FakeTools;
using pelsupport::fileUrl;
using pelsupport::paxHeader;
using pelsupport::readText;
using pelsupport::tarBlocks;
using pelsupport::tarHeader;
using pelsupport::tarOctal;
using pelsupport::TempDir;
using pelsupport::writeText;
namespace fs = std::filesystem;
using Format = ArchiveFormat;
using listingoutcome::isUnreadable;
using listingoutcome::outcome;
using listingoutcome::unpackedBy;
using listingoutcome::unreadable;
using pelsupport::bzip2Stream;
using pelsupport::endBlocks;
using pelsupport::gzipMember;
using pelsupport::withFields;
using pelsupport::zeros;

namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
constexpr std::int64_t k20MiB = 20 * kMiB;

const std::string kPlist = "<plist><dict/></plist>\n";

std::string flipped(std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 1);
    return bytes;
}

// An old portable cpio header of a `size`-byte file, short enough for a tar's name field.
std::string cpioHeader(const std::string& name, std::int64_t size) {
    return fmt::format("070707000000000001100644000000000000000001000000{:011o}{:06o}{:011o}", 0,
                       name.size() + 1, size) +
           name + std::string(1, '\0');
}

bool unpacks(const std::string& tool, const fs::path& archive, const fs::path& into) {
    fs::create_directories(into);
    try {
        pelsupport::runRealTool({*FakeTools::realTool(tool), "-xf", archive.string(), "-C", into.string()});
    } catch (const std::runtime_error&) {
        fs::remove_all(into);
        return false;
    }
    fs::remove_all(into);
    return true;
}

struct Crafted {
    std::string name;
    std::string compressed; // a .tar.gz unless it starts as bzip2 data
    std::string expected;   // unreadable(""): refused, whatever the reason
    // The tool shown to unpack the 20 MiB the listing would otherwise have missed, if any.
    std::string unpacksMore = {};
};

class TarListing : public ::testing::Test {
protected:
    fs::path save(const Crafted& c) {
        const fs::path file = dir / (c.name + (c.compressed.starts_with("BZh") ? ".tbz" : ".tar.gz"));
        writeText(file, c.compressed);
        return file;
    }
    // Each row's listing, and what the named tool unpacks from it.
    void check(const std::vector<Crafted>& rows) {
        for (const Crafted& c : rows) {
            SCOPED_TRACE(c.name);
            const fs::path file = save(c);
            const std::string got = outcome(file, detectArchiveFormat(fileUrl(file)));
            if (c.expected == unreadable("")) {
                EXPECT_TRUE(listingoutcome::isUnreadable(got)) << got;
            } else {
                EXPECT_EQ(got, c.expected);
            }
            if (!c.unpacksMore.empty()) {
                EXPECT_GE(unpackedBy(c.unpacksMore, file, dir / "out"), k20MiB) << c.unpacksMore;
            }
        }
    }

    TempDir dir{"pel-listing-tar"};
};

const std::string kSmall = tarHeader("small", tarOctal(1, 12), '0') + tarBlocks("x");
const std::string kBig = tarHeader("big", tarOctal(k20MiB, 12), '0') + zeros(k20MiB) + endBlocks();

} // namespace

// A decoding error anywhere makes the listing unreadable: the unpacker checks no gzip CRC, length or
// header CRC and writes what follows. A stream ending cleanly between members, or bytes after the
// last whole member that begin no other, are read as the unpackers read them.
TEST_F(TarListing, DamagedCompressedDataIsUnreadableNeverAPartialCount) {
    const std::string small = gzipMember(kSmall);
    const std::string big = gzipMember(kBig);
    std::string headerCrc = big;
    headerCrc[3] = 2; // a header CRC follows the fixed header
    headerCrc.insert(10, "\x12\x34");
    // The big entry without the end blocks, so that the listing reads past its damage.
    const std::string bigData = gzipMember(kBig.substr(0, kBig.size() - 1024)) + gzipMember(endBlocks());
    const std::string smallBz = bzip2Stream(kSmall);
    const std::string bigDataBz = bzip2Stream(kBig.substr(0, kBig.size() - 1024));
    const std::string bigBz = bzip2Stream(kBig);
    const std::string damaged = unreadable("damaged compressed data");
    check({
        {"GzipCrc", flipped(small, small.size() - 8) + big, damaged, "bsdtar"},
        {"GzipLength", flipped(small, small.size() - 4) + big, damaged, "bsdtar"},
        {"GzipHeaderCrc", small + headerCrc, damaged, "bsdtar"},
        {"GzipLaterMemberCrc", small + flipped(bigData, bigData.size() - 8 - gzipMember(endBlocks()).size()),
         damaged},
        {"GzipCutInsideAMember", small + big.substr(0, big.size() / 2), damaged, "bsdtar"},
        {"GzipMemberStartAfterTheLast", small + "\x1f\x8bgarbage", damaged},
        {"Bzip2StreamCrc", flipped(smallBz, smallBz.size() - 2) + bigBz, damaged},
        {"Bzip2Block", smallBz + flipped(bigDataBz, 12) + bzip2Stream(endBlocks()), damaged},
        {"Bzip2CutInsideAStream", smallBz + bigBz.substr(0, bigBz.size() / 2), damaged},
        {"Bzip2StreamStartAfterTheLast", smallBz + "BZh9garbage", damaged},
        // What the tools read too.
        {"GzipTrailingBytes", gzipMember(kSmall + endBlocks()) + "garbage", "1"},
        {"GzipEndsBetweenMembers", small, "1"},
        {"GzipEmptyMembers", gzipMember("") + small + gzipMember("") + gzipMember(endBlocks()), "1"},
        {"Bzip2TrailingBytes", bzip2Stream(kSmall + endBlocks()) + "garbage", "1"},
        {"Bzip2EndsBetweenStreams", smallBz, "1"},
    });
    // The counted rows agree with what bsdtar writes.
    for (const char* row :
         {"GzipTrailingBytes.tar.gz", "GzipEndsBetweenMembers.tar.gz", "Bzip2TrailingBytes.tbz"})
        EXPECT_EQ(unpackedBy("bsdtar", dir / row, dir / "out"), 1) << row;
}

// Bytes after the last member are zeros, or the listing is refused: with no end blocks before
// them the unpacker reads on, and GNU tar's gzip decodes a member under the old magic. After the
// end blocks nothing is read, so trailing bytes there change nothing.
TEST_F(TarListing, BytesAfterTheLastMemberAreZerosOrRefused) {
    const std::string plist = "<plist/>\n";
    const std::string entry =
        tarHeader("Foo.app/Contents/Info.plist", tarOctal(plist.size(), 12), '0') + tarBlocks(plist);
    const std::string bigEntry =
        tarHeader("Foo.app/Contents/big", tarOctal(16 * kMiB, 12), '0') + zeros(16 * kMiB) + endBlocks();
    std::string oldMagic = gzipMember(bigEntry);
    oldMagic[1] = '\x9e';
    const std::string refused = unreadable("");
    const std::string counted = std::to_string(plist.size());
    check({
        {"GzipOldMagicMemberWithoutEndBlocks", gzipMember(entry) + oldMagic, refused},
        {"GzipGarbageWithoutEndBlocks", gzipMember(entry) + "garbage", refused},
        {"GzipZerosWithoutEndBlocks", gzipMember(entry) + zeros(1000), counted},
        {"GzipOldMagicMemberAfterEndBlocks", gzipMember(entry + endBlocks()) + oldMagic, counted},
        {"Bzip2GarbageWithoutEndBlocks", bzip2Stream(entry) + "garbage", refused},
        {"Bzip2GzipMemberWithoutEndBlocks", bzip2Stream(entry) + gzipMember(bigEntry), refused},
        {"Bzip2ZerosWithoutEndBlocks", bzip2Stream(entry) + zeros(1000), counted},
        {"Bzip2GarbageAfterEndBlocks", bzip2Stream(entry + endBlocks()) + "garbage", counted},
        // Zeros longer than one read of the file, then a member: looked at to the end.
        {"GzipLongZerosThenAMember", gzipMember(entry) + zeros(300 << 10) + gzipMember(bigEntry), refused},
        {"Bzip2LongZerosThenAStream", bzip2Stream(entry) + zeros(300 << 10) + bzip2Stream(bigEntry), refused},
    });
    // GNU tar writes the member under the old magic, unless the end blocks come first.
    EXPECT_GE(unpackedBy("tar", dir / "GzipOldMagicMemberWithoutEndBlocks.tar.gz", dir / "out"), 16 * kMiB);
    EXPECT_EQ(unpackedBy("tar", dir / "GzipOldMagicMemberAfterEndBlocks.tar.gz", dir / "out"),
              static_cast<std::int64_t>(plist.size()));
    for (const char* row : {"GzipZerosWithoutEndBlocks.tar.gz", "Bzip2ZerosWithoutEndBlocks.tbz"}) {
        EXPECT_EQ(unpackedBy("tar", dir / row, dir / "out"), static_cast<std::int64_t>(plist.size())) << row;
        EXPECT_EQ(unpackedBy("bsdtar", dir / row, dir / "out"), static_cast<std::int64_t>(plist.size()))
            << row;
    }
}

// Headers one unpacker takes for something other than what they say: a volume label's contents
// read as the next header, a header whose numbers are no numbers read as another format's.
TEST_F(TarListing, HeadersAnUnpackerReadsAsSomethingElseAreRefused) {
    const std::string notNumbers = unreadable("a tar header's number cannot be read");
    const std::string label = withFields(tarHeader("LABEL", tarOctal(512, 12), 'V'), {});
    // A cpio header in the name field; the tar's fields are the cpio file's first bytes.
    const std::string cpio = cpioHeader("big", k20MiB);
    auto cpioTar = [&](const std::vector<std::pair<std::size_t, std::string>>& fields) {
        std::string h = tarHeader("", tarOctal(0, 12), '0');
        h.replace(0, cpio.size(), cpio);
        h = withFields(h, fields);
        return h + zeros(k20MiB - (512 - static_cast<std::int64_t>(cpio.size()))) +
               cpioHeader("TRAILER!!!", 0) + endBlocks();
    };
    const std::string bad8 = std::string("xxxxxxx\0", 8);
    const std::string cpioNotNumbers =
        cpioTar({{100, bad8}, {108, bad8}, {116, bad8}, {136, std::string("xxxxxxxxxxx\0", 12)}});
    // An ar archive in a label without the tar magic.
    const std::string ar =
        fmt::format("!<arch>\n{:<16}{:<12}{:<6}{:<6}{:<8}{:<10}`\n", "big/", 0, 0, 0, 100644, k20MiB);
    std::string arLabel = tarHeader("", std::string(12, '\0'), 'V');
    arLabel.replace(0, ar.size(), ar);
    arLabel = withFields(arLabel, {{100, zeros(24)}, {257, zeros(8)}});
    std::string negative(12, '\xff');
    auto field = [&](std::size_t at, const std::string& bytes) {
        return withFields(tarHeader("f", tarOctal(1, 12), '0'), {{at, bytes}}) + tarBlocks("x") + kBig;
    };
    check({
        {"LabelWithContents", gzipMember(label + kBig), unreadable("a volume label with contents"), "bsdtar"},
        {"CpioInTheNameField", gzipMember(cpioNotNumbers), notNumbers, "bsdtar"},
        {"ArInAPlainLabel", gzipMember(arLabel + zeros(k20MiB) + endBlocks()),
         unreadable("the first header's name is not text padded with NULs"), "bsdtar"},
        {"ModeNotOctal", gzipMember(field(100, std::string("0000648\0", 8))), notNumbers},
        {"UidGarbageAfterTheDigits", gzipMember(field(108, std::string("000000\0x", 8))), notNumbers},
        {"GidLetters", gzipMember(field(116, std::string("abcdefg\0", 8))), notNumbers},
        {"MtimeBlankInside", gzipMember(field(136, std::string("0 1\0\0\0\0\0\0\0\0\0", 12))), notNumbers},
        {"NegativeMode", gzipMember(field(100, negative.substr(0, 8))), notNumbers},
        {"NegativeSize", gzipMember(field(124, negative)), unreadable("a tar header's size cannot be read")},
        // Numbers as writers put them: still read, and a cpio magic in a name then is only a name.
        {"CpioMagicWithNumbers", gzipMember(cpioTar({})), "0"},
        {"NegativeTimeAndIds",
         gzipMember(
             withFields(tarHeader("f", tarOctal(1, 12), '0'),
                        {{108, negative.substr(0, 8)}, {116, negative.substr(0, 8)}, {136, negative}}) +
             tarBlocks("x") + endBlocks()),
         "1"},
        {"BlankAndNulFields",
         gzipMember(
             withFields(tarHeader("f", tarOctal(1, 12), '0'),
                        {{100, std::string("  644 \0 ", 8)}, {108, std::string(8, ' ')}, {116, zeros(8)}}) +
             tarBlocks("x") + endBlocks()),
         "1"},
    });
    // bsdtar reads the numbered cpio-looking header as a tar's; GNU tar refuses the other.
    EXPECT_EQ(unpackedBy("bsdtar", dir / "CpioMagicWithNumbers.tar.gz", dir / "out"), 0);
    EXPECT_FALSE(unpacks("tar", dir / "CpioInTheNameField.tar.gz", dir / "out"));
}

// The Mac's unpacker takes a stream for whatever bids highest on its first bytes, and a tar bids
// high only with its magic. A first header without it, or whose name (the stream's first bytes)
// is no plain text padded with NULs or begins as compressed data, is refused; ordinary names that
// begin with the same letters are read.
TEST_F(TarListing, TheFirstHeaderIsReadAsTheMacsUnpackerBidsOnIt) {
    const std::string noMagic = unreadable("the first header has no tar magic");
    const std::string notText = unreadable("the first header's name is not text padded with NULs");
    const std::string compressed = unreadable("the first header's name begins as compressed data");
    // A first header named as its bytes say (a name longer than the field runs into the fields
    // after it), ustar magic and all, then a small file.
    auto named = [](const std::string& nameField) {
        std::string h = tarHeader("x", tarOctal(1, 12), '0');
        h.replace(0, 100, zeros(100));
        h.replace(0, nameField.size(), nameField);
        return withFields(h, {}) + tarBlocks("x") + kBig;
    };
    auto withoutMagic = [](std::string header) { return withFields(header, {{257, zeros(8)}}); };
    // A bzip2 stream of a tar holding tens of MiB: about a hundred bytes, so it fits the fields
    // before the checksum.
    std::string innerBzip2;
    for (std::int64_t mebibytes = 24; mebibytes <= 64; mebibytes += 8) {
        const std::string stream = bzip2Stream(tarHeader("big", tarOctal(mebibytes * kMiB, 12), '0') +
                                               zeros(mebibytes * kMiB) + endBlocks());
        if (innerBzip2.empty() || stream.size() < innerBzip2.size()) innerBzip2 = stream;
    }
    ASSERT_LE(innerBzip2.size(), 148u);
    std::string lzma = std::string("\x5d\0\0\x10\0", 5) + std::string(8, '\xff');
    check({
        {"OldFormatWithoutMagic",
         gzipMember(withoutMagic(tarHeader("Foo.app/f", tarOctal(1, 12), '0')) + tarBlocks("x") +
                    endBlocks()),
         noMagic},
        {"LabelWithoutMagic", gzipMember(withoutMagic(tarHeader("MZ", tarOctal(0, 12), 'V')) + kBig),
         noMagic},
        {"Bzip2StreamInTheName", gzipMember(named(innerBzip2)), unreadable(""), "bsdtar"},
        {"LzmaHeaderInTheName", gzipMember(named(lzma)), notText},
        {"LzmaAloneName", gzipMember(named("]")), compressed},
        {"GzipMemberInTheName", bzip2Stream(named(gzipMember("x"))), notText},
        {"XzInTheName",
         gzipMember(named(std::string("\xfd"
                                      "7zXZ",
                                      5))),
         compressed},
        {"LzipName", gzipMember(named("LZIP.app")), compressed},
        {"LrzipName", gzipMember(named("LRZI")), compressed},
        {"GrzipName", gzipMember(named("GRZipII")), compressed},
        {"BzipName", gzipMember(named("BZh91AY&SY")), compressed},
        {"ZstdName", gzipMember(named("\x28\xb5\x2f\xfd.app")), compressed},
        {"LzopName", gzipMember(named("\x89LZO.app")), compressed},
        {"RpmName", gzipMember(named("\xed\xab\xee\xdb.app")), compressed},
        // A "begin" line is the uudecode filter's only when it ends before a NUL.
        {"UuencodeName", gzipMember(named("begin 644 Foo")), std::to_string(k20MiB + 1), "bsdtar"},
        {"UuencodeBase64Name", gzipMember(named("begin-base64 644 Foo")), std::to_string(k20MiB + 1),
         "bsdtar"},
        {"BytesAfterTheNamesNul", gzipMember(named(std::string("Foo.app\0\x01", 9))), notText},
        {"NewlineInTheName", gzipMember(named("Foo.app\nbegin 644 x")), notText},
        {"EmptyName", gzipMember(named("")), notText},
        // Only the first header's name is the stream's start.
        {"SignatureInALaterName",
         gzipMember(tarHeader("Foo.app/f", tarOctal(1, 12), '0') + tarBlocks("x") +
                    tarHeader("BZh.app", tarOctal(1, 12), '0') + tarBlocks("y") + endBlocks()),
         "2"},
    });
    // bsdtar decodes the name as a second layer of compression and unpacks the tar inside it.
    EXPECT_GE(unpackedBy("bsdtar", dir / "Bzip2StreamInTheName.tar.gz", dir / "out"), 24 * kMiB);

    // A volume label is written without magic: read as bsdtar reads it (see TarRecordsTests), a
    // first header of any other kind without magic refused.
    const fs::path tree = dir / "tree";
    writeText(tree / "Foo.app/Contents/Info.plist", "<plist/>\n");
    pelsupport::runRealTool({*FakeTools::realTool("tar"), "--format=gnu", "--label=Foo 1.0", "-czf",
                             (dir / "label.tar.gz").string(), "Foo.app"},
                            tree);
    EXPECT_EQ(outcome(dir / "label.tar.gz", Format::targz), "9");

    // Names that only begin with the same letters, written by the tools, and one not in ASCII.
    const std::vector<std::string> names = {"Bz.app", "LZ.app", "begin.txt", "Caf\xc3\xa9.app"};
    for (const std::string& name : names)
        writeText(tree / name / "Contents/Info.plist", "<plist/>\n");
    for (const std::string& name : names) {
        for (const std::string tool : {"tar", "bsdtar"}) {
            SCOPED_TRACE(tool + " " + name);
            const fs::path file = dir / (tool + ".tar.gz");
            fs::remove(file);
            pelsupport::runRealTool({*FakeTools::realTool(tool), "-czf", file.string(), name}, tree);
            EXPECT_EQ(outcome(file, Format::targz), "9");
        }
    }
}

// Tars without magic, as old writers and both tools' v7 formats make them: refused, whatever their
// checksum, numbers or name. Without the magic a tar bids low, and the Mac's unpacker may take the
// stream for any of the formats that outbid it.
TEST_F(TarListing, TarsWithoutMagicAreRefused) {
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
        EXPECT_EQ(outcome(dir / name, detectArchiveFormat(fileUrl(dir / name))),
                  listingoutcome::unreadable("the first header has no tar magic"));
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

// A sparse file counts at the largest of its size keys and the ends of its map's pieces, in every
// form of map: a copy that keeps no holes writes that much.
TEST_F(TarListing, SparseFilesCountAtTheirLargestSize) {
    const std::int64_t last = k20MiB - 512;
    const std::string data = std::string(512, 's');
    auto regular = [&](const std::string& name, std::int64_t size) {
        return tarHeader(name, tarOctal(static_cast<std::uint64_t>(size), 12), '0');
    };
    const std::string map10 = tarBlocks("1\n" + std::to_string(last) + "\n512\n");
    const std::string v10 = paxHeader({{"GNU.sparse.major", "1"},
                                       {"GNU.sparse.minor", "0"},
                                       {"GNU.sparse.name", "f"},
                                       {"GNU.sparse.realsize", "1024"}});
    auto oldSparse = [&](bool extended) {
        std::string h = tarHeader("f", tarOctal(extended ? 1024 : 512, 12), 'S');
        std::string ext(512, '\0');
        const std::string far = tarOctal(static_cast<std::uint64_t>(last), 12) + tarOctal(512, 12);
        // Extended, the header holds four pieces: a map that ends in the header reads no extension.
        std::string fourPieces;
        for (std::uint64_t i = 0; i < 4; ++i)
            fourPieces += tarOctal(i * 128, 12) + tarOctal(128, 12);
        h = withFields(h, {{386, extended ? fourPieces : far},
                           {482, extended ? std::string(1, '\1') : std::string(1, '\0')},
                           {483, tarOctal(1024, 12)},
                           {257, std::string("ustar  \0", 8)}});
        ext.replace(0, 24, far);
        return h + (extended ? ext + data : "") + data + endBlocks();
    };
    const std::string badMap = unreadable("a sparse file's map cannot be read");
    check({
        {"SchilyRealSize",
         gzipMember(paxHeader({{"SCHILY.realsize", std::to_string(k20MiB)}}) + kSmall + endBlocks()),
         std::to_string(k20MiB), "bsdtar"},
        {"Map00PastItsSize",
         gzipMember(paxHeader({{"GNU.sparse.size", "1024"},
                               {"GNU.sparse.numblocks", "1"},
                               {"GNU.sparse.offset", std::to_string(last)},
                               {"GNU.sparse.numbytes", "512"}}) +
                    regular("f", 512) + data + endBlocks()),
         std::to_string(k20MiB), "tar"},
        {"Map01PastItsSize",
         gzipMember(paxHeader({{"GNU.sparse.size", "1024"},
                               {"GNU.sparse.numblocks", "1"},
                               {"GNU.sparse.map", std::to_string(last) + ",512"}}) +
                    regular("f", 512) + data + endBlocks()),
         std::to_string(k20MiB), "tar"},
        {"Map10PastItsSize",
         gzipMember(v10 + regular("GNUSparseFile.0/f", 1024) + map10 + data + endBlocks()),
         std::to_string(k20MiB), "tar"},
        // Each size key the largest of all.
        {"Map00SizeLargest",
         gzipMember(paxHeader({{"GNU.sparse.size", std::to_string(k20MiB)},
                               {"GNU.sparse.numblocks", "1"},
                               {"GNU.sparse.offset", "0"},
                               {"GNU.sparse.numbytes", "512"}}) +
                    regular("f", 512) + data + endBlocks()),
         std::to_string(k20MiB), "bsdtar"},
        {"Map01SizeLargest",
         gzipMember(paxHeader({{"GNU.sparse.size", std::to_string(k20MiB)},
                               {"GNU.sparse.numblocks", "1"},
                               {"GNU.sparse.map", "0,512"}}) +
                    regular("f", 512) + data + endBlocks()),
         std::to_string(k20MiB), "bsdtar"},
        {"Map10RealSizeLargest",
         gzipMember(paxHeader({{"GNU.sparse.major", "1"},
                               {"GNU.sparse.minor", "0"},
                               {"GNU.sparse.name", "f"},
                               {"GNU.sparse.realsize", std::to_string(k20MiB)}}) +
                    regular("GNUSparseFile.0/f", 1024) + tarBlocks("1\n0\n512\n") + data + endBlocks()),
         std::to_string(k20MiB), "bsdtar"},
        {"OldSparsePastItsSize", gzipMember(oldSparse(false)), std::to_string(k20MiB)},
        {"OldSparseExtensionPastItsSize", gzipMember(oldSparse(true)), std::to_string(k20MiB)},
        {"Map01NotNumbers",
         gzipMember(paxHeader({{"GNU.sparse.size", "1024"}, {"GNU.sparse.map", "0,x"}}) + regular("f", 0)),
         badMap},
        {"Map01OddCount",
         gzipMember(paxHeader({{"GNU.sparse.size", "1024"}, {"GNU.sparse.map", "0,1,5"}}) + regular("f", 0)),
         badMap},
        {"Map00NotNumbers",
         gzipMember(paxHeader({{"GNU.sparse.size", "1024"}, {"GNU.sparse.offset", "-5"}}) + regular("f", 0)),
         badMap},
        {"Map10NotNumbers",
         gzipMember(v10 + regular("GNUSparseFile.0/f", 1024) + tarBlocks("1\n5x\n512\n") + data), badMap},
        {"Map10LongerThanItsData",
         gzipMember(v10 + regular("GNUSparseFile.0/f", 512) + tarBlocks("1\n" + std::string(600, '1'))),
         badMap},
        {"OldSparsePieceNotANumber",
         gzipMember(withFields(tarHeader("f", tarOctal(0, 12), 'S'), {{386, "zzz"}}) + endBlocks()), badMap},
        {"UnknownSparseFormat", gzipMember(paxHeader({{"GNU.sparse.major", "2"}}) + regular("f", 0)),
         unreadable("an unknown sparse format")},
    });
}

// An old sparse map that ends in an empty piece while its extended flag says more follows: GNU
// tar stops the map there and takes the next block for data, bsdtar reads it as the map, so the
// two go on to read different headers.
TEST_F(TarListing, AnOldSparseMapEndingWhileItSaysMoreFollowsIsRefused) {
    const std::string bigEntry = tarHeader("Foo.app/big", tarOctal(16 * kMiB, 12), '0') + zeros(16 * kMiB);
    auto piece = [](std::uint64_t offset, std::uint64_t length) {
        return tarOctal(offset, 12) + tarOctal(length, 12);
    };
    auto sparseHeader = [&](const std::string& pieces, std::uint64_t realSize) {
        return withFields(tarHeader("Foo.app/sparse", tarOctal(512, 12), 'S'),
                          {{257, std::string("ustar  \0", 8)},
                           {386, pieces},
                           {482, std::string(1, '\1')},
                           {483, tarOctal(realSize, 12)}});
    };
    // The header's second piece empty: one extension block, then the big file.
    std::string extension(512, '\0');
    extension.replace(0, 24, piece(1024, 512));
    const std::string inHeader = sparseHeader(piece(0, 512), 512) + extension + bigEntry + endBlocks();
    // The header's four pieces, then an extension block whose second piece is empty with its own
    // flag set, then a block GNU tar takes for data.
    std::string fourPieces;
    for (std::uint64_t i = 0; i < 4; ++i)
        fourPieces += piece(i * 1024, 64);
    std::string endingExtension(512, '\0');
    endingExtension.replace(0, 24, piece(4096, 256));
    endingExtension[504] = '\1';
    std::string lastExtension(512, '\0');
    lastExtension.replace(0, 24, piece(8192, 0));
    const std::string inExtension =
        sparseHeader(fourPieces, 4352) + endingExtension + lastExtension + bigEntry + endBlocks();
    const std::string refused = unreadable("");
    check({
        {"EmptyPieceInTheHeader", gzipMember(inHeader), refused},
        {"EmptyPieceInAnExtension", gzipMember(inExtension), refused},
        {"EmptyPieceInTheHeaderBzip2", bzip2Stream(inHeader), refused},
    });
    EXPECT_GE(unpackedBy("tar", dir / "EmptyPieceInTheHeader.tar.gz", dir / "out"), 16 * kMiB);
    for (const char* row : {"EmptyPieceInTheHeader.tar.gz", "EmptyPieceInAnExtension.tar.gz"})
        EXPECT_LT(unpackedBy("bsdtar", dir / row, dir / "out"), 16 * kMiB) << row;
}

// Archives every tool at hand writes, each format and sparse form, gzip'd and bzip2'd, in one
// member or several: the listing is what bsdtar and GNU tar unpack.
TEST_F(TarListing, ArchivesTheToolsWriteCountAtWhatTheyUnpack) {
    const fs::path tree = dir / "tree";
    writeText(tree / "Foo.app/Contents/Info.plist", "<plist/>\n");
    const std::string longFolder = "Foo.app/Contents/Resources/" + std::string(90, 'r') + "/";
    writeText(tree / longFolder / (std::string(60, 'n') + ".txt"), std::string(3000, 'n'));
    writeText(tree / "Foo.app/Contents/old.txt", "before 1970\n");
    pelsupport::runRealTool(
        {*FakeTools::realTool("touch"), "-d", "1960-01-01", (tree / "Foo.app/Contents/old.txt").string()});
    fs::create_symlink("Info.plist", tree / "Foo.app/Contents/link");
    // A sparse file: two pieces of data in 2 MiB of holes.
    {
        std::ofstream sparse(tree / "Foo.app/Contents/sparse.img", std::ios::binary);
        sparse.seekp(256 << 10);
        sparse << "piece";
        sparse.seekp((2 << 20) - 3);
        sparse << "end";
    }

    const std::string tar = *FakeTools::realTool("tar");
    const std::string bsdtar = *FakeTools::realTool("bsdtar");
    const std::string python = *FakeTools::realTool("python3");
    const std::string pythonTar =
        "import sys, tarfile\n"
        "with tarfile.open(sys.argv[1], 'w', format=getattr(tarfile, sys.argv[2])) as t:\n"
        "    t.add('Foo.app')\n";
    const std::vector<std::pair<std::string, std::vector<std::string>>> writers = {
        {"GnuTarGnu", {tar, "--format=gnu", "-cf"}},
        {"GnuTarPosix", {tar, "--format=posix", "-cf"}},
        {"GnuTarOldGnu", {tar, "--format=oldgnu", "-cf"}},
        {"GnuTarOldSparse", {tar, "--format=gnu", "--sparse", "-cf"}},
        {"GnuTarSparse00", {tar, "--format=posix", "--sparse", "--sparse-version=0.0", "-cf"}},
        {"GnuTarSparse01", {tar, "--format=posix", "--sparse", "--sparse-version=0.1", "-cf"}},
        {"GnuTarSparse10", {tar, "--format=posix", "--sparse", "--sparse-version=1.0", "-cf"}},
        {"BsdtarDefault", {bsdtar, "-cf"}},
        {"BsdtarPax", {bsdtar, "--format=pax", "-cf"}},
        {"BsdtarUstar", {bsdtar, "--format=ustar", "-cf"}},
        {"BsdtarSparse", {bsdtar, "--format=pax", "--read-sparse", "-cf"}},
        {"PythonGnu", {python, "-c", pythonTar}},
        {"PythonPax", {python, "-c", pythonTar}},
    };
    for (const auto& [name, argv] : writers) {
        SCOPED_TRACE(name);
        const fs::path plain = dir / (name + ".tar");
        std::vector<std::string> command = argv;
        command.push_back(plain.string());
        if (command[0] == python)
            command.push_back(name == "PythonGnu" ? "GNU_FORMAT" : "PAX_FORMAT");
        else
            command.push_back("Foo.app");
        pelsupport::runRealTool(command, tree);
        const std::string bytes = readText(plain);
        // Whole, and split in three members or streams at points inside blocks.
        const std::size_t third = bytes.size() / 3 + 100;
        const std::string a = bytes.substr(0, third), b = bytes.substr(third, third),
                          c = bytes.substr(2 * third);
        const fs::path gz = pelsupport::gzipFile(plain, dir / (name + ".tar.gz"));
        writeText(dir / (name + "-members.tar.gz"), gzipMember(a) + gzipMember(b) + gzipMember(c));
        writeText(dir / (name + ".tbz"), bzip2Stream(bytes));
        writeText(dir / (name + "-streams.tbz"), bzip2Stream(a) + bzip2Stream(b) + bzip2Stream(c));

        const std::int64_t byBsdtar = unpackedBy("bsdtar", gz, dir / "out");
        EXPECT_GT(byBsdtar, 2 << 20);
        EXPECT_EQ(unpackedBy("tar", gz, dir / "out"), byBsdtar);
        for (const std::string suffix : {".tar.gz", "-members.tar.gz", ".tbz", "-streams.tbz"}) {
            const fs::path file = dir / (name + suffix);
            EXPECT_EQ(outcome(file, detectArchiveFormat(fileUrl(file))), std::to_string(byBsdtar)) << suffix;
        }
    }
}

namespace {

// A bomb: `files` entries of `entrySize` zeros after a 1 MiB one, each entry's zeros repeating one
// member or stream of `piece` zeros, so that GiBs take a few MiB and no time to make.
std::string bomb(bool gzip, int files, std::int64_t entrySize, std::int64_t piece) {
    auto pack = gzip ? gzipMember : bzip2Stream;
    const std::string zeroPiece = pack(zeros(piece));
    auto repeated = [&](std::int64_t size) {
        std::string out;
        for (std::int64_t i = 0; i < size / piece; ++i)
            out += zeroPiece;
        return out;
    };
    std::string out = pack(tarHeader("first", tarOctal(kMiB, 12), '0')) + pack(zeros(kMiB));
    for (int i = 0; i < files; ++i) {
        std::string size(12, '\0');
        size[0] = static_cast<char>(0x80);
        for (int b = 0; b < 8; ++b)
            size[static_cast<std::size_t>(4 + b)] = static_cast<char>((entrySize >> (8 * (7 - b))) & 0xFF);
        out += pack(tarHeader("zeros" + std::to_string(i), size, '0')) + repeated(entrySize);
    }
    return out + pack(endBlocks());
}

} // namespace

// Counting ends at the header that takes it past the room, before that entry's zeros are
// decompressed: the count is the first two entries', not the archive's GiBs.
TEST_F(TarListing, ABombsListingEndsAtTheHeaderPastTheRoom) {
    for (const bool gzip : {true, false}) {
        SCOPED_TRACE(gzip ? "gzip" : "bzip2");
        const fs::path file = dir / (gzip ? "bomb.tar.gz" : "bomb.tbz");
        writeText(file, bomb(gzip, 3, kGiB, 16 * kMiB));
        ASSERT_LT(fs::file_size(file), 8u << 20);
        const auto format = gzip ? Format::targz : Format::tbz;
        listing::Bounds bounds;
        bounds.room = 4 * kMiB;
        EXPECT_EQ(listing::read(fileUrl(file), format, bounds).bytes, kMiB + kGiB);
        // No room at all: the first header already passes it.
        bounds.room = kMiB - 1;
        EXPECT_EQ(listing::read(fileUrl(file), format, bounds).bytes, kMiB);
    }
}

// A stop asked for before the listing, or while it decompresses a bomb's one entry of GiBs with no
// room given, ends it with Cancelled: asked from the listing's own report of the first piece it
// decompressed, so that no scheduling decides where it lands.
TEST_F(TarListing, AStopEndsTheListingWithCancelled) {
    for (const bool gzip : {true, false}) {
        SCOPED_TRACE(gzip ? "gzip" : "bzip2");
        const fs::path file = dir / (gzip ? "small-bomb.tar.gz" : "small-bomb.tbz");
        writeText(file, bomb(gzip, 1, 64 * kMiB, 16 * kMiB));
        std::stop_source stop;
        stop.request_stop();
        EXPECT_THROW(listing::read(fileUrl(file), gzip ? Format::targz : Format::tbz,
                                   listing::Bounds{std::nullopt, stop.get_token()}),
                     platform::Cancelled);
    }

    for (const bool gzip : {true, false}) {
        SCOPED_TRACE(gzip ? "gzip" : "bzip2");
        const fs::path file = dir / (gzip ? "bomb.tar.gz" : "bomb.tbz");
        writeText(file, bomb(gzip, 1, kGiB, gzip ? 16 * kMiB : 64 * kMiB));
        std::stop_source stop;
        std::int64_t decompressed = 0;
        std::int64_t atStop = 0;
        int reports = 0;
        listing::Bounds bounds;
        bounds.stop = stop.get_token();
        bounds.onDecompressed = [&](std::int64_t total) {
            decompressed = total;
            if (reports++ == 0) atStop = total;
            stop.request_stop();
        };
        EXPECT_THROW(listing::read(fileUrl(file), gzip ? Format::targz : Format::tbz, bounds),
                     platform::Cancelled);
        // Nothing decompressed after the piece during which the stop was asked for.
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(decompressed, atStop);
    }
}

// A folder's listing makes its folder even where no file lies in it: the folder takes its block on
// disk, as both tools make it.
TEST_F(TarListing, AFolderListingsFolderTakesItsBlockThoughNoFileImpliesIt) {
    const std::string tar = tarHeader("Foo.app/Contents/Info.plist", tarOctal(kPlist.size(), 12), '0') +
                            tarBlocks(kPlist) + tarHeader("Empty/", tarOctal(6, 12), 'D') +
                            tarBlocks(std::string("Yfile\0", 6)) + endBlocks();
    writeText(dir / "dump.tar.gz", gzipMember(tar));
    // Foo.app, Contents and Empty, and the plist's block.
    const auto r = listingoutcome::reported(dir / "dump.tar.gz", Format::targz, std::nullopt, 4096);
    EXPECT_EQ(r.outcome, std::to_string(kPlist.size()));
    EXPECT_EQ(r.onDisk, 4 * 4096);
    for (const std::string tool : {"tar", "bsdtar"}) {
        SCOPED_TRACE(tool);
        const fs::path into = dir / "out";
        fs::remove_all(into);
        fs::create_directories(into);
        pelsupport::runRealTool(
            {*FakeTools::realTool(tool), "-xf", (dir / "dump.tar.gz").string(), "-C", into.string()});
        EXPECT_TRUE(fs::is_directory(into / "Empty"));
        fs::remove_all(into);
    }
}
