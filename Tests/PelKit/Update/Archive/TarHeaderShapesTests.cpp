// Tar header shapes the Mac's unpacker reads otherwise than a plain reading of the header would:
// each is refused by the listing or counted as that unpacker reads it, and bsdtar is shown doing
// what a plain reading would have missed.

#include "PelKit/Update/Archive/ArchiveFormat.hpp"
#include "Platform/Base64.hpp"

#include "Support/ArchiveBuilder.hpp"
#include "Support/FakeTools.hpp"
#include "Support/ListingOutcome.hpp"
#include "Support/TempDir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <span>

using namespace pelkit;
using pelsupport::FakeTools;
using pelsupport::paxHeader;
using pelsupport::tarBlocks;
using pelsupport::tarHeader;
using pelsupport::tarOctal;
using pelsupport::TempDir;
using pelsupport::writeText;
namespace fs = std::filesystem;
using Format = ArchiveFormat;
using listingoutcome::outcome;
using listingoutcome::unpackedBy;
using listingoutcome::unreadable;
using pelsupport::endBlocks;
using pelsupport::gzipMember;
using pelsupport::withFields;
using pelsupport::zeros;

namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kBig = 8 * kMiB;

using Fields = std::vector<std::pair<std::size_t, std::string>>;

std::string regular(const std::string& name, std::int64_t size, const Fields& fields = {}) {
    return withFields(tarHeader(name, tarOctal(static_cast<std::uint64_t>(size), 12), '0'), fields) +
           zeros((size + 511) / 512 * 512);
}

// A first member "MZ" of one byte, as a cabinet's stub begins, then a big file.
std::string mzFirst(const Fields& fields) {
    return withFields(tarHeader("MZ", tarOctal(1, 12), '0'), fields) + tarBlocks("x") + regular("big", kBig) +
           endBlocks();
}

const std::string kFirst = regular("Foo.app/f", 1);

std::string field8(const std::string& text) {
    std::string f = text;
    f.resize(8, '\0');
    return f;
}

std::string field12(const std::string& text) {
    std::string f = text;
    f.resize(12, '\0');
    return f;
}

// Three files named "big" in three folders given by the prefix field, under `magic`.
std::string prefixed(const std::string& magic) {
    std::string out = kFirst;
    for (const char* prefix : {"p1", "p2", "p3"})
        out += regular("big", kBig, {{257, magic}, {345, prefix}});
    return out + endBlocks();
}

// Metadata of `type` holding `size` bytes, then a small file.
std::string special(char type, std::int64_t size) {
    std::string data;
    if (type == 'x' || type == 'g') {
        // Records of 64 KiB (the unpacker warns of a single one past 1 MB), the last one the rest.
        while (size - static_cast<std::int64_t>(data.size()) > 0) {
            const std::int64_t left = size - static_cast<std::int64_t>(data.size());
            const std::int64_t length = left < 2 * 65536 ? left : 65536;
            const std::string head = std::to_string(length) + " comment=";
            data += head + std::string(static_cast<std::size_t>(length) - head.size() - 1, 'c') + "\n";
        }
    } else {
        // A name padded with NULs to the size.
        data = "Foo.app/named";
        data.resize(static_cast<std::size_t>(size), '\0');
    }
    return kFirst + tarHeader("././@LongLink", tarOctal(static_cast<std::uint64_t>(size), 12), type) +
           tarBlocks(data) + regular("Foo.app/g", 1) + endBlocks();
}

// What bsdtar is shown doing with a row.
enum class Shown {
    readsAsThisTar, // it writes the tar's files
    notThisTar,     // it writes none of the tar's files: another format outbids the tar
    writesMore,     // it writes at least `writes` bytes
    refuses,        // it exits with an error
};

struct Shape {
    std::string name;
    std::string tar;
    std::string expected; // the listing's outcome
    Shown shown;
    std::int64_t writes = 0;
};

bool bsdtarSucceeds(const fs::path& archive, const fs::path& into) {
    fs::remove_all(into);
    fs::create_directories(into);
    bool ok = true;
    try {
        pelsupport::runRealTool(
            {*FakeTools::realTool("bsdtar"), "-xf", archive.string(), "-C", into.string()});
    } catch (const std::runtime_error&) {
        ok = false;
    }
    fs::remove_all(into);
    return ok;
}

} // namespace

TEST(TarHeaderShapes, EachIsRefusedOrCountedAsTheMacsUnpackerReadsIt) {
    if (!FakeTools::realTool("bsdtar")) GTEST_SKIP() << "no bsdtar";
    TempDir dir("pel-tar-shapes");
    const std::string mzCount = std::to_string(kBig + 1);
    auto firstNumber = [](const char* name) {
        return unreadable(std::string("the first header's ") + name + " is no number");
    };
    const std::string ustar01 = std::string("ustar\0"
                                            "01",
                                            8);
    const std::string aclData = tarBlocks(std::string("16\0user::rw-\0", 13));
    const std::vector<Shape> shapes = {
        // The first header: a type or a number the unpacker does not bid on as a tar's lets the
        // cabinet reader's search behind "MZ" win.
        {"PlainFirstHeader", mzFirst({}), mzCount, Shown::readsAsThisTar},
        {"TypeBang", mzFirst({{156, "!"}}), unreadable("the first header's type is no letter or digit"),
         Shown::notThisTar},
        {"TypeBangGnuMagic", mzFirst({{156, "!"}, {257, std::string("ustar  \0", 8)}}),
         unreadable("the first header's type is no letter or digit"), Shown::notThisTar},
        {"TypeDelete", mzFirst({{156, "\x7f"}}), unreadable("the first header's type is no letter or digit"),
         Shown::notThisTar},
        {"DevmajorLettersDevminorNines", mzFirst({{329, field8("zzzzzzz")}, {337, field8("9999999")}}),
         firstNumber("devmajor"), Shown::notThisTar},
        {"DevminorNines", mzFirst({{337, field8("9999999")}}), firstNumber("devminor"), Shown::notThisTar},
        {"DevminorDigitAfterItsEnd", mzFirst({{337, std::string("644 \0 1\0", 8)}}), firstNumber("devminor"),
         Shown::notThisTar},
        {"Uid0x81", mzFirst({{108, field8("\x81")}}), firstNumber("uid"), Shown::notThisTar},
        {"Mtime0x81", mzFirst({{136, field12("\x81")}}), firstNumber("mtime"), Shown::notThisTar},
        {"Gid0xc0", mzFirst({{116, field8("\xc0")}}), firstNumber("gid"), Shown::notThisTar},
        {"Size0x81", mzFirst({{124, field12("\x81")}}), firstNumber("size"), Shown::notThisTar},
        {"ModeTab", mzFirst({{100, field8("\t000644")}}), unreadable("a tar header's number cannot be read"),
         Shown::notThisTar},
        // Numbers as the unpacker takes them on a first header still count.
        {"NumbersItBidsOn",
         mzFirst({{100, std::string("  644  \0", 8)},
                  {108, field8("\x80")},
                  {116, std::string(8, '\xff')},
                  {329, std::string("\0zzzzzz\0", 8)},
                  {337, std::string(8, ' ')}}),
         mzCount, Shown::readsAsThisTar},
        // A magic that begins as POSIX's is POSIX's to the unpacker: the prefix comes before the name.
        {"MagicVersion01", prefixed(ustar01), unreadable("a tar header's magic is neither POSIX's nor GNU's"),
         Shown::writesMore, 3 * kBig},
        {"MagicUstarX", prefixed("ustarX00"), unreadable("a tar header's magic is neither POSIX's nor GNU's"),
         Shown::writesMore, 3 * kBig},
        {"MagicVersionBlanks", prefixed(std::string("ustar\0  ", 8)),
         unreadable("a tar header's magic is neither POSIX's nor GNU's"), Shown::writesMore, 3 * kBig},
        {"MagicBlankThenNuls", prefixed(std::string("ustar \0\0", 8)),
         unreadable("a tar header's magic is neither POSIX's nor GNU's"), Shown::writesMore, 3 * kBig},
        {"PosixMagicPrefixes",
         prefixed(std::string("ustar\0"
                              "00",
                              8)),
         std::to_string(3 * kBig + 1), Shown::writesMore, 3 * kBig},
        // An extended header's sparse name is the entry's name, before its path.
        {"SparseNames",
         kFirst + paxHeader({{"GNU.sparse.name", "s1"}}) + regular("big", kBig) +
             paxHeader({{"GNU.sparse.name", "s2"}}) + regular("big", kBig) + endBlocks(),
         std::to_string(2 * kBig + 1), Shown::writesMore, 2 * kBig},
        {"SparseNamesBeforePaths",
         kFirst + paxHeader({{"path", "big"}, {"GNU.sparse.name", "s1"}}) + regular("big", kBig) +
             paxHeader({{"GNU.sparse.name", "s2"}, {"path", "big"}}) + regular("big", kBig) + endBlocks(),
         std::to_string(2 * kBig + 1), Shown::writesMore, 2 * kBig},
        // A long name and an extended header's path: the unpacker takes the first of them.
        {"LongNameThenOtherPath",
         kFirst + tarHeader("././@LongLink", tarOctal(4, 12), 'L') + tarBlocks(std::string("one\0", 4)) +
             paxHeader({{"path", "big"}}) + regular("big", kBig) + regular("big", kBig) + endBlocks(),
         unreadable("a long name and an extended header name the entry differently"), Shown::writesMore,
         2 * kBig},
        {"LongNameThenSameSparseName",
         kFirst + tarHeader("././@LongLink", tarOctal(4, 12), 'L') + tarBlocks(std::string("one\0", 4)) +
             paxHeader({{"GNU.sparse.name", "one"}}) + regular("big", kBig) + regular("big", kBig) +
             endBlocks(),
         std::to_string(2 * kBig + 1), Shown::writesMore, 2 * kBig},
        // An access-control list is metadata to the unpacker: the extended header before it sizes
        // the file after it, whose data a plain reading takes for the end.
        {"AccessControlList",
         kFirst + paxHeader({{"size", "1536"}}) + tarHeader("acl", tarOctal(512, 12), 'A') + aclData +
             tarHeader("big", tarOctal(0, 12), '0') + zeros(1536) + regular("huge", kBig) + endBlocks(),
         unreadable("an access-control-list header"), Shown::writesMore, kBig + 1536},
        // What comes before a volume label is the next entry's to the unpacker.
        {"PathBeforeALabel",
         kFirst + paxHeader({{"path", "named"}}) +
             withFields(tarHeader("LABEL", tarOctal(0, 12), 'V'), {{257, std::string("ustar  \0", 8)}}) +
             regular("big", kBig) + regular("big", kBig) + endBlocks(),
         unreadable("an extended header or long name before a volume label"), Shown::writesMore, 2 * kBig},
        // Metadata past 1 MiB the unpacker refuses at once; up to it, it reads.
        {"LongNamePastTheLimit", special('L', kMiB + 1),
         unreadable("an extended header or long name of more than 1 MiB"), Shown::refuses},
        {"LongLinkPastTheLimit", special('K', kMiB + 1),
         unreadable("an extended header or long name of more than 1 MiB"), Shown::refuses},
        {"ExtendedPastTheLimit", special('x', kMiB + 1),
         unreadable("an extended header or long name of more than 1 MiB"), Shown::refuses},
        {"GlobalPastTheLimit", special('g', kMiB + 1),
         unreadable("an extended header or long name of more than 1 MiB"), Shown::refuses},
        {"LongNameAtTheLimit", special('L', kMiB), "2", Shown::readsAsThisTar},
        {"ExtendedAtTheLimit", special('x', kMiB), "2", Shown::readsAsThisTar},
        {"GlobalAtTheLimit", special('g', kMiB), "2", Shown::readsAsThisTar},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const fs::path file = dir / (shape.name + ".tar.gz");
        writeText(file, gzipMember(shape.tar));
        EXPECT_EQ(outcome(file, Format::targz), shape.expected);
        const std::int64_t written = unpackedBy("bsdtar", file, dir / "out");
        switch (shape.shown) {
        case Shown::readsAsThisTar:
            EXPECT_TRUE(bsdtarSucceeds(file, dir / "out"));
            EXPECT_EQ(std::to_string(written), shape.expected);
            break;
        case Shown::notThisTar:
            EXPECT_FALSE(bsdtarSucceeds(file, dir / "out"));
            EXPECT_EQ(written, 0);
            break;
        case Shown::writesMore:
            EXPECT_GE(written, shape.writes);
            break;
        case Shown::refuses:
            EXPECT_FALSE(bsdtarSucceeds(file, dir / "out"));
            break;
        }
    }
}

namespace {

// Binary cpio of one file "a" that says it holds `size` bytes and holds none: 28 bytes.
std::string binaryCpio(std::uint32_t size) {
    const std::uint16_t fields[] = {070707,
                                    1,
                                    1,
                                    0100644,
                                    0,
                                    0,
                                    1,
                                    0,
                                    0,
                                    0,
                                    2,
                                    static_cast<std::uint16_t>(size >> 16),
                                    static_cast<std::uint16_t>(size & 0xffff)};
    std::string out;
    for (const std::uint16_t f : fields) {
        out += static_cast<char>(f & 0xff);
        out += static_cast<char>(f >> 8);
    }
    return out + std::string("a\0", 2);
}

std::string uuencoded(const std::string& data) {
    auto digit = [](unsigned v) { return v == 0 ? '`' : static_cast<char>(' ' + v); };
    std::string out = "begin 644 x\n";
    for (std::size_t at = 0; at < data.size(); at += 45) {
        std::string line = data.substr(at, 45);
        out += digit(static_cast<unsigned>(line.size()));
        line.resize((line.size() + 2) / 3 * 3, '\0');
        for (std::size_t i = 0; i < line.size(); i += 3) {
            const unsigned v = static_cast<unsigned char>(line[i]) << 16 |
                               static_cast<unsigned char>(line[i + 1]) << 8 |
                               static_cast<unsigned char>(line[i + 2]);
            for (int shift = 18; shift >= 0; shift -= 6)
                out += digit((v >> shift) & 63);
        }
        out += '\n';
    }
    return out + "`\nend\n";
}

std::string base64Lines(const std::string& data) {
    return "begin-base64 644 x\n" +
           platform::base64Encode(
               std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())) +
           "\n====\n";
}

// A first header of `type` whose name fills its field and whose numbers and checksum are text,
// so that its first line holds no NUL; its link name begins a new line with `text`. A label has
// no magic and is text to its end; any other header carries POSIX's magic.
std::string textHeader(char type, const std::string& text) {
    std::string h(512, 'x');
    h.replace(0, 100, std::string(100, 'N'));
    h.replace(100, 48, "0000644 0000000 0000000 00000000000 00000000000 ");
    h[156] = type;
    h.replace(157, 1 + text.size(), "\n" + text);
    if (type == 'V')
        h.replace(329, 16, "0000000 0000000 ");
    else
        h.replace(257, 255,
                  std::string("ustar\0"
                              "00",
                              8) +
                      std::string(247, '\0'));
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < 512; ++i)
        sum += i >= 148 && i < 156 ? ' ' : static_cast<unsigned char>(h[i]);
    h.replace(148, 8, fmt::format("{:07o} ", sum));
    return h;
}

} // namespace

// bsdtar offers every stream to its uudecode filter before it reads a tar: a header whose first
// lines hold no NUL can carry a "begin" line, and bsdtar unpacks what it decodes instead. Such a
// stream is refused; a "begin" line after a line holding a NUL is no filter's, and counts.
TEST(TarHeaderShapes, AStreamBsdtarsUudecodeFilterTakesIsRefused) {
    if (!FakeTools::realTool("bsdtar")) GTEST_SKIP() << "no bsdtar";
    TempDir dir("pel-tar-uudecode");
    constexpr std::int64_t k40MiB = 40 * kMiB;
    const std::string cpio = binaryCpio(static_cast<std::uint32_t>(k40MiB));
    const std::string refused = unreadable("the stream begins as uuencoded text");
    const struct {
        std::string name;
        std::string tar;
        std::string expected;
        std::int64_t bsdtarWrites; // at least
    } rows[] = {
        {"LabelUuencoded", textHeader('V', uuencoded(cpio)) + endBlocks(), refused, k40MiB},
        {"LabelBase64", textHeader('V', base64Lines(cpio)) + endBlocks(), refused, k40MiB},
        {"HeaderUuencoded", textHeader('0', uuencoded(cpio)) + endBlocks(), refused, k40MiB},
        {"HeaderBase64", textHeader('0', base64Lines(cpio)) + endBlocks(), refused, k40MiB},
        // A carriage return ends a line too.
        {"HeaderUuencodedAfterACarriageReturn", textHeader('0', "\r" + uuencoded(cpio)) + endBlocks(),
         refused, k40MiB},
        // A NUL on the first line: bsdtar reads a tar.
        {"NameEndingAtANul",
         withFields(textHeader('0', uuencoded(cpio)), {{99, std::string(1, '\0')}}) + regular("f", 5) +
             endBlocks(),
         "5", 5},
        {"NamedAsABeginLine", regular("begin 644 x", 5) + endBlocks(), "5", 5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path file = dir / (row.name + ".tar.gz");
        writeText(file, gzipMember(row.tar));
        EXPECT_EQ(outcome(file, Format::targz), row.expected);
        const std::int64_t written = unpackedBy("bsdtar", file, dir / "out");
        if (row.expected == refused)
            EXPECT_GE(written, row.bsdtarWrites);
        else
            EXPECT_EQ(written, row.bsdtarWrites);
    }
}
