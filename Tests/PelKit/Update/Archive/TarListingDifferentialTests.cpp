// The compressed-tar listing against bsdtar (the Mac's own tar is of its kind): archives every tool
// at hand writes, in every format it offers, and a few hundred single-field mutations of them, are
// each refused by the listing or counted at no less than what bsdtar writes.

#include "PelKit/Update/Archive/ArchiveFormat.hpp"
#include "PelKit/Update/Archive/TarHeader.hpp"

#include "Support/ArchiveBuilder.hpp"
#include "Support/FakeTools.hpp"
#include "Support/ListingOutcome.hpp"
#include "Support/TempDir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

using namespace pelkit;
using pelsupport::FakeTools;
using pelsupport::readText;
using pelsupport::TempDir;
using pelsupport::writeText;
namespace fs = std::filesystem;
using Format = ArchiveFormat;
using listingoutcome::isUnreadable;
using listingoutcome::outcome;
using listingoutcome::unpackedBy;
using listingoutcome::unreadable;
using pelsupport::bzip2Stream;
using pelsupport::gzipMemberAt;

namespace {

// A small bundle: files of a few sizes, a folder, a link, and a path past a header's name field.
void writeTree(const fs::path& tree, bool longPath) {
    writeText(tree / "Foo.app/Contents/Info.plist", "<plist/>\n");
    writeText(tree / "Foo.app/Contents/MacOS/Foo", std::string(70'000, 'x'));
    writeText(tree / "Foo.app/Contents/Resources/a.txt", std::string(700, 'a'));
    fs::create_directories(tree / "Foo.app/Contents/Resources/Empty");
    fs::create_symlink("Info.plist", tree / "Foo.app/Contents/link");
    if (longPath)
        writeText(tree / "Foo.app/Contents/Resources" / std::string(60, 'r') /
                      (std::string(50, 'n') + ".txt"),
                  std::string(5000, 'n'));
}

struct Writer {
    std::string name;
    std::vector<std::string> argv; // followed by the archive's path and then "Foo.app"
    bool magic = true;             // false: the format has none, and the listing refuses it
};

std::vector<Writer> writers() {
    const std::string tar = *FakeTools::realTool("tar");
    const std::string bsdtar = *FakeTools::realTool("bsdtar");
    const std::string python = *FakeTools::realTool("python3");
    // The archive's path comes as the first argument and the format's name as the second.
    const std::string pythonTar =
        "import sys, tarfile\n"
        "with tarfile.open(sys.argv[1], 'w', format=getattr(tarfile, sys.argv[2])) as t:\n"
        "    t.add('Foo.app')\n";
    std::vector<Writer> all;
    for (const char* format : {"gnu", "oldgnu", "ustar", "posix"})
        all.push_back({fmt::format("GnuTar-{}", format), {tar, fmt::format("--format={}", format), "-cf"}});
    all.push_back({"GnuTar-v7", {tar, "--format=v7", "-cf"}, false});
    all.push_back({"Bsdtar-default", {bsdtar, "-cf"}});
    for (const char* format : {"pax", "ustar", "gnutar"})
        all.push_back({fmt::format("Bsdtar-{}", format), {bsdtar, "--format", format, "-cf"}});
    all.push_back({"Bsdtar-v7", {bsdtar, "--format", "v7", "-cf"}, false});
    for (const char* format : {"GNU_FORMAT", "PAX_FORMAT", "USTAR_FORMAT"})
        all.push_back({fmt::format("Python-{}", format), {python, "-c", pythonTar, "", format}});
    return all;
}

// The plain tar `writer` makes of `tree`.
std::string written(const Writer& writer, const fs::path& tree, const fs::path& archive) {
    std::vector<std::string> command = writer.argv;
    if (command[0] == *FakeTools::realTool("python3")) {
        command[3] = archive.string();
    } else {
        command.push_back(archive.string());
        command.push_back("Foo.app");
    }
    pelsupport::runRealTool(command, tree);
    return readText(archive);
}

class TarListingDifferential : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"bsdtar", "tar", "python3"}) {
            if (!FakeTools::realTool(tool)) GTEST_SKIP() << "no " << tool;
        }
        // v7 holds no name past 99 bytes.
        writeTree(dir / "tree", true);
        writeTree(dir / "short", false);
    }

    // The listing's outcome for `tar` gzip'd (or bzip2'd), and what bsdtar writes from the same file.
    std::pair<std::string, std::int64_t> judged(const std::string& tar, bool bzip2 = false) {
        const fs::path file = dir / (bzip2 ? "judged.tbz" : "judged.tar.gz");
        writeText(file, bzip2 ? bzip2Stream(tar) : gzipMemberAt(tar, 1));
        return {outcome(file, bzip2 ? Format::tbz : Format::targz), unpackedBy("bsdtar", file, dir / "out")};
    }

    TempDir dir{"pel-tar-differential"};
};

// Where each header of a valid tar begins, metadata headers included.
std::vector<std::size_t> headerOffsets(const std::string& tar) {
    std::vector<std::size_t> offsets;
    for (std::size_t at = 0; at + 512 <= tar.size();) {
        const std::string_view header(tar.data() + at, 512);
        if (header.find_first_not_of('\0') == std::string_view::npos) break;
        offsets.push_back(at);
        const auto size = pelkit::listing::tar::headerNumber(header.substr(124, 12));
        const char type = header[156];
        const bool noData =
            type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6';
        at += 512 + (noData ? 0 : static_cast<std::size_t>((size.value_or(0) + 511) / 512 * 512));
    }
    return offsets;
}

} // namespace

// Every format every tool at hand writes: counted at what bsdtar writes, gzip'd or bzip2'd, or, for
// formats without magic, refused.
TEST_F(TarListingDifferential, ArchivesInEveryFormatCountAtLeastWhatBsdtarWrites) {
    for (const Writer& writer : writers()) {
        SCOPED_TRACE(writer.name);
        const std::string tar = written(writer, dir / (writer.magic ? "tree" : "short"), dir / "plain.tar");
        for (const bool bzip2 : {false, true}) {
            SCOPED_TRACE(bzip2 ? "bzip2" : "gzip");
            const auto [listed, byBsdtar] = judged(tar, bzip2);
            EXPECT_GE(byBsdtar, 70'000);
            if (writer.magic)
                EXPECT_EQ(listed, std::to_string(byBsdtar));
            else
                EXPECT_EQ(listed, unreadable("the first header has no tar magic"));
        }
    }
}

namespace {

struct Mutation {
    std::string tar;
    std::string what;
};

const std::vector<std::string> kMagics = {
    std::string("ustar\0"
                "00",
                8),
    std::string("ustar  \0", 8),
    std::string("ustar\0"
                "01",
                8),
    "ustarX00",
    std::string("ustar\0  ", 8),
    std::string("ustar \0\0", 8),
    std::string(8, '\0'),
    "xxxxxxxx",
};

const std::string kTypes = std::string("0125AgxXLKDSVM7N!~ \xff", 20) + std::string(1, '\0');

// The numeric fields: offset and length.
const std::pair<std::size_t, std::size_t> kNumbers[] = {{100, 8},  {108, 8}, {116, 8}, {124, 12},
                                                        {136, 12}, {329, 8}, {337, 8}};

const std::pair<std::string, std::string> kRecords[] = {
    {"size", "0"},
    {"size", "1000"},
    {"size", "70000"},
    {"size", "2000000"},
    {"path", "Foo.app/Contents/MacOS/Foo"},
    {"path", "other"},
    {"path", "Foo.app/"},
    {"GNU.sparse.name", "Foo.app/Contents/MacOS/Foo"},
    {"GNU.sparse.name", "sparse"},
    {"GNU.sparse.size", "3000000"},
    {"linkpath", "Info.plist"},
    {"mtime", "1.5"},
    {"comment", "x"},
};

// A header's fields as one mutation changes them. `rng` picks which and how.
Mutation mutate(const std::string& base, std::mt19937& rng) {
    const std::vector<std::size_t> offsets = headerOffsets(base);
    const std::size_t at = offsets[rng() % offsets.size()];
    std::string tar = base;
    std::string header = tar.substr(at, 512);
    std::string what = fmt::format("header at {}: ", at);
    auto randomByte = [&] { return static_cast<char>(rng() % 256); };
    switch (rng() % 6) {
    case 0: {
        const char type = kTypes[rng() % kTypes.size()];
        header[156] = type;
        what += fmt::format("type {:#04x}", static_cast<unsigned char>(type));
        break;
    }
    case 1: {
        const std::string& magic = kMagics[rng() % kMagics.size()];
        header.replace(257, 8, magic);
        what += "magic";
        for (const char c : magic)
            what += fmt::format(" {:02x}", static_cast<unsigned char>(c));
        break;
    }
    case 2:
    case 3: {
        const auto [offset, length] = kNumbers[rng() % std::size(kNumbers)];
        std::string field = header.substr(offset, length);
        const unsigned shape = rng() % 8;
        const std::size_t pos = rng() % length;
        switch (shape) {
        case 0: // base 256, positive
            field[0] = '\x80';
            for (std::size_t i = 1; i < length; ++i)
                field[i] = i + 4 < length ? '\0' : randomByte();
            break;
        case 1: // base 256, negative
            field.assign(length, '\xff');
            field[length - 1] = randomByte();
            break;
        case 2: // another high first byte
            field[0] = static_cast<char>(0x81 + rng() % 0x7e);
            break;
        case 3: // a character no number holds
            field[pos] = "89z-+x\t"[rng() % 7];
            break;
        case 4:
            field[pos] = ' ';
            break;
        case 5:
            field[pos] = '\0';
            break;
        case 6:
            field.assign(length, rng() % 2 == 0 ? ' ' : '\0');
            break;
        default: // other octal digits
            for (std::size_t i = 0; i + 1 < length; ++i)
                field[i] = static_cast<char>('0' + rng() % 8);
            break;
        }
        header.replace(offset, length, field);
        what += fmt::format("field {} shape {} at {}", offset, shape, pos);
        break;
    }
    case 4: {
        std::string prefix = rng() % 4 == 0 ? std::string(155, 'p') : fmt::format("p{}", rng() % 3);
        if (rng() % 4 == 0) prefix = "";
        header.replace(345, 155, std::string(155, '\0'));
        header.replace(345, prefix.size(), prefix);
        what += "prefix " + prefix;
        break;
    }
    default: {
        // A pax record before the header, in an extended header of its own or replacing the one
        // already there.
        const auto& [key, value] = kRecords[rng() % std::size(kRecords)];
        std::string pax = pelsupport::paxHeader({{key, value}});
        std::size_t from = at;
        const auto before = std::find(offsets.begin(), offsets.end(), at);
        if (before != offsets.begin() && tar[*(before - 1) + 156] == 'x') from = *(before - 1);
        tar.replace(from, at - from, pax);
        what += fmt::format("{} record {}={}", from == at ? "added" : "replaced", key, value);
        return {tar, what};
    }
    }
    // The checksum recomputed, mostly; left as it was, or broken, otherwise.
    const unsigned sum = rng() % 8;
    if (sum == 0) {
        what += ", checksum left";
    } else if (sum == 1) {
        header[148 + rng() % 6] = '9';
        what += ", checksum broken";
    } else {
        pelsupport::setTarChecksum(header);
    }
    tar.replace(at, 512, header);
    return {tar, what};
}

} // namespace

// A few hundred single-field mutations of small valid tars, with a fixed seed: each is refused by
// the listing or counted at no less than what bsdtar writes from it.
TEST_F(TarListingDifferential, MutatedHeadersAreRefusedOrCountedAtLeastAtWhatBsdtarWrites) {
    std::vector<std::string> bases;
    for (const Writer& writer : writers()) {
        if (writer.magic) bases.push_back(written(writer, dir / "tree", dir / (writer.name + ".tar")));
    }
    std::mt19937 rng(20260101);
    int refused = 0;
    int counted = 0;
    for (int i = 0; i < 400; ++i) {
        const std::string& base = bases[static_cast<std::size_t>(i) % bases.size()];
        const Mutation m = mutate(base, rng);
        SCOPED_TRACE(
            fmt::format("mutation {} of {}: {}", i, static_cast<std::size_t>(i) % bases.size(), m.what));
        const auto [listed, byBsdtar] = judged(m.tar);
        if (isUnreadable(listed)) {
            ++refused;
            continue;
        }
        ++counted;
        ASSERT_NE(listed.find_first_not_of("0123456789"), 0u) << listed;
        EXPECT_GE(std::stoll(listed), byBsdtar) << listed;
    }
    // Both ways are exercised.
    EXPECT_GT(refused, 50);
    EXPECT_GT(counted, 50);
}
