/*
 * Checks how the installer decides an archive's format from a file URL: the file's leading bytes
 * and a trailer at a fixed place near its end come first, and the file name is used only when the
 * content decides nothing. Covers unreadable paths, empty files and archives built by the support
 * builders.
 */
#include "PelKit/Update/Install/Installer.hpp"
#include "Support/ArchiveBuilder.hpp"
#include "Support/BundleBuilder.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace pelkit;
using pelsupport::fileUrl;
using pelsupport::makeBundle;
using pelsupport::readText;
using pelsupport::TempDir;
using pelsupport::writeText;
namespace fs = std::filesystem;

namespace {

using Format = Installer::Format;

} // namespace

// Each case writes its bytes under its name and compares the detected format. The 1024-byte image
// carries "koly" at 1024 - 512 = 512, which counts as a trailer. Moving it one byte later, to 513,
// takes it out of the trailer's place, so only the name can still decide.
TEST(DetectFormat, ContentBeatsNameAndTheTrailerCountsOnlyAtItsPlace) {
    TempDir dir;
    std::string trailerImage(1024, 'x');
    trailerImage.replace(512, 4, "koly");
    std::string shiftedTrailer(1024, 'x');
    shiftedTrailer.replace(513, 4, "koly");
    // "koly" at 0 is also size - 512 here, yet the case expects no trailer, so the trailer test
    // needs a file longer than 512 bytes.
    std::string exactly512(512, 'x');
    exactly512.replace(0, 4, "koly");

    struct Case {
        std::string name;
        std::string bytes;
        Format expected;
    };
    const std::vector<Case> cases = {
        {"a.zip", "xar! rest", Format::pkg},              // magic bytes beat the name
        {"trailer.bin", trailerImage, Format::dmg},       // "koly" at size - 512
        {"shifted.bin", shiftedTrailer, Format::unknown}, // "koly" at size - 511 is no trailer
        {"shifted.zip", shiftedTrailer, Format::zip},
        {"x.bin", exactly512, Format::unknown}, // exactly 512 bytes: no trailer test
        {"x.dmg", exactly512, Format::dmg},
        {"empty.dmg", "", Format::dmg}, // an empty file is decided by its name
        {"empty.tgz", "", Format::targz},
        {"empty", "", Format::unknown},
        {"PK.bin", std::string("PK\x03\x04rest", 8), Format::zip},
        {"empty-zip.bin", std::string("PK\x05\x06\0\0\0\0", 8), Format::zip},
        {"gz.txt", "\x1f\x8b\x08", Format::targz},
        {"bz.txt", "BZh91AY", Format::tbz},
        {"A.TAR.GZ", "plain text", Format::targz},
        {"a.tar", "plain text", Format::unknown},
        {"a.tar.bz2", "plain text", Format::tbz},
        {"a.tbz", "plain text", Format::tbz},
        {"Setup.PKG", "plain text", Format::pkg},
        {"notes.txt", "plain text", Format::unknown},
    };
    for (const auto& c : cases) {
        writeText(dir / c.name, c.bytes);
        // Raw values are compared, and the case name is streamed out, so a failure shows which
        // file it was.
        EXPECT_EQ(rawValue(Installer::detectFormat(fileUrl(dir / c.name))), rawValue(c.expected)) << c.name;
    }

    // Neither a missing file nor a directory can be read: both go by name.
    EXPECT_EQ(Installer::detectFormat(fileUrl(dir / "gone.pkg")), Format::pkg);
    // A directory named like an archive cannot be read, so its name alone gives zip; the same
    // without an extension gives unknown.
    fs::create_directories(dir / "folder.zip");
    fs::create_directories(dir / "folder");
    EXPECT_EQ(Installer::detectFormat(fileUrl(dir / "folder.zip")), Format::zip);
    EXPECT_EQ(Installer::detectFormat(fileUrl(dir / "folder")), Format::unknown);
}

// The bundle name contains "koly", so the zip's own listing puts those bytes near its end. The
// zip's leading bytes must still win over the trailer test.
TEST(DetectFormat, BuiltFixturesAreRecognisedIncludingAZipNamingKolyNearItsEnd) {
    TempDir dir;
    makeBundle(dir / "tree/Ekolyte.app");
    auto zip = pelsupport::buildZip(dir / "tree", dir / "download.bin");
    // The central directory near the end names the bundle, so "koly" sits in the last 512 bytes.
    std::string bytes = readText(zip);
    // These asserts make sure the fixture really puts "koly" in the last 512 bytes. Without that,
    // the check below would prove nothing.
    ASSERT_GT(bytes.size(), 512u);
    ASSERT_NE(bytes.find("koly", bytes.size() - 512), std::string::npos);
    EXPECT_EQ(Installer::detectFormat(fileUrl(zip)), Format::zip);

    // Every fixture is named .bin, so only its content can give the expected format.
    EXPECT_EQ(Installer::detectFormat(fileUrl(pelsupport::buildDiskImage(dir / "tree", dir / "image.bin"))),
              Format::dmg);
    EXPECT_EQ(Installer::detectFormat(fileUrl(pelsupport::buildTarGz(dir / "tree", dir / "a.bin"))),
              Format::targz);
    EXPECT_EQ(Installer::detectFormat(fileUrl(pelsupport::buildTarBz2(dir / "tree", dir / "b.bin"))),
              Format::tbz);
}
