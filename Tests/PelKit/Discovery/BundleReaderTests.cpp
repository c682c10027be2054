/*
 * Runs BundleReader::read and BundleReader::readTeamID against real bundle folders written under a
 * temporary Applications folder, with codesign and lipo answered by scripted fakes. Every test
 * gets a fresh fixture: a temp folder, a test database inside it, a fake tool folder, and a
 * FakeBundleTools that scripts codesign replies per bundle path or by default and counts the
 * calls. Bundles come from BundleBuilder, which starts from default keys and an executable, so
 * each case states only what it changes. Team ID answers are checked both as returned and as the
 * cache_teamid row stored under the bundle's current path and stamp.
 */
#include "PelKit/Discovery/BundleReader.hpp"

#include "PelKit/Core/DB.hpp"
#include "PelKit/Core/Journal.hpp"
#include "PelKit/Core/Proc.hpp"
#include "Platform/Plist.hpp"
#include "Support/BundleBuilder.hpp"
#include "Support/FakeBundleTools.hpp"
#include "Support/FakeTools.hpp"
#include "Support/MachOBytes.hpp"
#include "Support/PelErrorAssertions.hpp"
#include "Support/PlistBytes.hpp"
#include "Support/SharedTestDB.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <system_error>

namespace pelkit {
namespace {

namespace fs = std::filesystem;
using pelsupport::BundleBuilder;
using pelsupport::expectError;
using pelsupport::FakeBundleTools;
using pelsupport::FakeReply;
using pelsupport::FakeTools;
using pelsupport::pelErrorOf;
using pelsupport::SharedTestDB;
using pelsupport::TempDir;
using platform::PlistValue;

// Tests compare app.path against this same conversion, so both sides of the comparison go through
// Url::fromFilePath.
Url urlOf(const fs::path& p) {
    return Url::fromFilePath(p.string());
}

// Used to put a number where the reader expects text, so the key must count as missing or invalid.
PlistValue number(std::int64_t n) {
    return PlistValue(PlistValue::Storage{n});
}
// Serves both as a non-text value for a single key and as an Info.plist root that is no
// dictionary.
PlistValue stringArray(std::vector<std::string> items) {
    PlistValue::Array array;
    for (auto& s : items)
        array.emplace_back(std::move(s));
    return PlistValue(PlistValue::Storage{std::move(array)});
}

// Members initialise in declaration order, so dir must come before db, whose path is built from
// it, and tools before fakes, which is handed tools.
class BundleReader : public ::testing::Test {
protected:
    TempDir dir{"pel-reader"};
    SharedTestDB db{dir / "pel.db"};
    FakeTools tools;
    FakeBundleTools fakes{tools};

    // Every bundle is written under dir/Applications, and the path returned is the .app folder
    // itself.
    fs::path build(const BundleBuilder& b) { return b.build(dir / "Applications"); }

    // The cache_teamid row for a path and stamp: nullopt for no row.
    std::optional<std::optional<std::string>> teamRow(const fs::path& bundle) {
        // The stamp is read now, so a row stored under an earlier mtime or size is not found; an
        // inner nullopt is a cached answer of "no Team ID", not a missing row.
        EntryStamp s = entryStamp(bundle.string());
        return DB::shared().getTeamID(bundle.string(), s.mtime, s.size);
    }
};

// ---- Info.plist shapes ----

struct PlistShape {
    const char* name;
    // Edits the fresh default builder before the bundle is written to disk.
    std::function<void(BundleBuilder&)> shape;
    // Either an error message, or a check of the record.
    const char* error;
    // Called only when error is null, with the record read back from the built bundle.
    std::function<void(const InstalledApp&)> check;
};

// Each shape starts from its own "Editor.app" builder, so no edits carry over from one case to the
// next.
TEST_F(BundleReader, InfoPlistShapes) {
    const std::vector<PlistShape> shapes = {
        {"every field, XML",
         [](BundleBuilder& b) {
             b.bundleID("com.example.editor")
                 .displayName("Editor Pro")
                 .name("Editor")
                 .shortVersion("2.5.1")
                 .buildVersion("2510")
                 .minSystemVersion("13.0")
                 .feedURL("https://example.com/appcast.xml");
         },
         nullptr,
         [](const InstalledApp& a) {
             // CFBundleDisplayName wins over CFBundleName for the record's name.
             EXPECT_EQ(a.bundleID, "com.example.editor");
             EXPECT_EQ(a.name, "Editor Pro");
             EXPECT_EQ(a.shortVersion, "2.5.1");
             EXPECT_EQ(a.buildVersion, "2510");
             EXPECT_EQ(a.executable, "Editor");
             EXPECT_EQ(a.minSystemVersion, "13.0");
             ASSERT_TRUE(a.sparkleFeedURL);
             EXPECT_EQ(a.sparkleFeedURL->text(), "https://example.com/appcast.xml");
             // With no receipt and an identifier outside com.apple., both flags stay false.
             EXPECT_FALSE(a.isMacAppStore);
             EXPECT_FALSE(a.isAppleOwned);
         }},
        {"every field, binary",
         [](BundleBuilder& b) {
             b.bundleID("com.example.editor")
                 .displayName("Editor Pro")
                 .shortVersion("2.5.1")
                 .buildVersion("2510")
                 .feedURL("https://example.com/appcast.xml")
                 .binaryPlist();
         },
         nullptr,
         [](const InstalledApp& a) {
             EXPECT_EQ(a.bundleID, "com.example.editor");
             EXPECT_EQ(a.name, "Editor Pro");
             EXPECT_EQ(a.shortVersion, "2.5.1");
             EXPECT_EQ(a.buildVersion, "2510");
             ASSERT_TRUE(a.sparkleFeedURL);
         }},
        {"only CFBundleName names it", [](BundleBuilder& b) { b.name("Short"); }, nullptr,
         [](const InstalledApp& a) { EXPECT_EQ(a.name, "Short"); }},
        {"no name keys: the file name without extension", [](BundleBuilder& b) { b.remove("CFBundleName"); },
         nullptr, [](const InstalledApp& a) { EXPECT_EQ(a.name, "Editor"); }},
        {"an empty display name is kept", [](BundleBuilder& b) { b.displayName(""); }, nullptr,
         [](const InstalledApp& a) { EXPECT_EQ(a.name, ""); }},
        {"a display name that is no text counts as missing",
         [](BundleBuilder& b) { b.set("CFBundleDisplayName", stringArray({"Editor Pro"})).name("Plain"); },
         nullptr, [](const InstalledApp& a) { EXPECT_EQ(a.name, "Plain"); }},
        {"numeric CFBundleVersion is absent", [](BundleBuilder& b) { b.set("CFBundleVersion", number(100)); },
         nullptr,
         [](const InstalledApp& a) {
             // A number under CFBundleVersion is dropped rather than turned into text; the default
             // short version, 1.0, still reads.
             EXPECT_EQ(a.buildVersion, std::nullopt);
             EXPECT_EQ(a.shortVersion, "1.0");
         }},
        {"a date and a dictionary count as missing",
         [](BundleBuilder& b) {
             // Values of the wrong plist type make the key count as absent instead of failing the
             // whole read.
             b.set("CFBundleShortVersionString", PlistValue(PlistValue::Storage{PlistValue::Date{1e9}}))
                 .set("LSMinimumSystemVersion", PlistValue(PlistValue::Storage{PlistValue::Dictionary{}}));
         },
         nullptr,
         [](const InstalledApp& a) {
             EXPECT_EQ(a.shortVersion, std::nullopt);
             EXPECT_EQ(a.minSystemVersion, std::nullopt);
         }},
        {"a feed text that is no URL is absent", [](BundleBuilder& b) { b.feedURL("not a url"); }, nullptr,
         [](const InstalledApp& a) { EXPECT_EQ(a.sparkleFeedURL, std::nullopt); }},
        {"no optional keys at all",
         [](BundleBuilder& b) {
             b.remove("CFBundleShortVersionString").remove("CFBundleVersion").remove("CFBundleExecutable");
         },
         nullptr,
         [](const InstalledApp& a) {
             EXPECT_EQ(a.shortVersion, std::nullopt);
             EXPECT_EQ(a.buildVersion, std::nullopt);
             EXPECT_EQ(a.executable, std::nullopt);
             // With no CFBundleExecutable there is no file to take a header from, so the list of
             // architectures is empty.
             EXPECT_TRUE(a.archs.empty());
         }},
        {"missing identifier", [](BundleBuilder& b) { b.remove("CFBundleIdentifier"); },
         "no CFBundleIdentifier", nullptr},
        {"numeric identifier", [](BundleBuilder& b) { b.set("CFBundleIdentifier", number(42)); },
         "no CFBundleIdentifier", nullptr},
        {"binary plist without identifier",
         [](BundleBuilder& b) { b.remove("CFBundleIdentifier").binaryPlist(); }, "no CFBundleIdentifier",
         nullptr},
        {"an array is not a dictionary",
         [](BundleBuilder& b) {
             // The root is an array whose items merely look like a key and its value, so no
             // CFBundleIdentifier is found; the next case shows a binary file gets the same
             // message.
             b.rawInfoPlist(stringArray({"CFBundleIdentifier", "com.example.x"}).toXml());
         },
         "Info.plist not a dictionary", nullptr},
        {"a text is not a dictionary",
         [](BundleBuilder& b) { b.rawInfoPlist(PlistValue(std::string("com.example.x")).toBinary()); },
         "Info.plist not a dictionary", nullptr},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        BundleBuilder builder("Editor.app");
        shape.shape(builder);
        fs::path bundle = build(builder);
        if (shape.error) {
            // A refused plist must throw a PelError with INT_UNEXPECTED and the case's message,
            // with no bundle ID, no source and no override hint.
            try {
                pelkit::BundleReader::read(urlOf(bundle));
                // ADD_FAILURE rather than FAIL, since FAIL returns from the test and would skip
                // the remaining shapes.
                ADD_FAILURE() << "read succeeded";
            } catch (const PelError& e) {
                EXPECT_EQ(e.code(), ErrorCode::INT_UNEXPECTED);
                EXPECT_EQ(e.message(), shape.error);
                EXPECT_EQ(e.bundleID(), std::nullopt);
                EXPECT_EQ(e.source(), std::nullopt);
                EXPECT_FALSE(e.overrideCanFix());
            }
        } else {
            InstalledApp app = pelkit::BundleReader::read(urlOf(bundle));
            // The record keeps the Url it was given.
            EXPECT_EQ(app.path, urlOf(bundle));
            shape.check(app);
        }
    }
}

TEST_F(BundleReader, MissingInfoPlistNamesThePath) {
    fs::path bundle = build(BundleBuilder("Empty.app").withoutInfoPlist());
    try {
        pelkit::BundleReader::read(urlOf(bundle));
        FAIL() << "read succeeded";
    } catch (const PelError& e) {
        EXPECT_EQ(e.code(), ErrorCode::INT_UNEXPECTED);
        // The message names the full path to Contents/Info.plist, not just the bundle.
        EXPECT_EQ(e.message(), "no Info.plist at " + (bundle / "Contents/Info.plist").string());
        EXPECT_FALSE(e.overrideCanFix());
    }
    // Zero tool calls show the read stops before codesign or any other tool is run.
    EXPECT_EQ(fakes.toolCalls(), 0);
}

// Texts that are not UTF-8 in the file reach the record as UTF-8, so no journal event drops the app.
TEST_F(BundleReader, InfoPlistTextsReachTheRecordAsUtf8) {
    using pelsupport::bytesText;
    // PEL_TEST_SOURCE_DIR is supplied by the build, so the fixtures are found from any working
    // folder.
    const std::string fixtures = std::string(PEL_TEST_SOURCE_DIR) + "/Tests/Fixtures/realworld/plists/";
    struct Case {
        const char* name;
        std::string bytes;
        std::string expectedName;
    };
    // The Latin-1 byte E9 must come out as the two UTF-8 bytes C3 A9; a stray 8-bit byte in a
    // binary plist text becomes the replacement character EF BF BD; the UTF-16 case expects
    // whatever name the UTF-8 fixture holds.
    const std::vector<Case> cases = {
        {"ISO-8859-1 as declared",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><dict><key>CFBundleIdentifier</key>"
         "<string>com.example.cafe</string><key>CFBundleName</key><string>Caf\xE9</string></dict></plist>",
         "Caf\xC3\xA9"},
        {"8-bit bytes in a binary text",
         pelsupport::binaryTextDictionary({{bytesText("CFBundleIdentifier"), bytesText("com.example.cafe")},
                                           {bytesText("CFBundleName"), bytesText("Caf\xE9")}}),
         "Caf\xEF\xBF\xBD"},
        {"UTF-16 with a byte-order mark", pelsupport::readText(fixtures + "derived-hda-verb-fix.utf16.plist"),
         *PlistValue::parse(pelsupport::readText(fixtures + "hda-verb-fix.plist"))
              .stringForKey("CFBundleName")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstalledApp app =
            pelkit::BundleReader::read(urlOf(build(BundleBuilder("Odd.app").rawInfoPlist(c.bytes))));
        EXPECT_EQ(app.name, c.expectedName);
        // Serialising a scan event shows the name survives into a journal line; a null result
        // would mean the event was refused.
        const auto line = Journal::serialize(Json{{"event", "scan.app"}, {"app", toJson(app)}});
        ASSERT_TRUE(line);
        EXPECT_NE(line->find(c.expectedName), std::string::npos) << *line;
    }
}

TEST_F(BundleReader, UnparsableInfoPlistPassesThePlatformErrorThrough) {
    // Truncated XML, a binary magic followed by garbage, and an empty file must all surface as
    // platform::PlistError, not as a PelError.
    for (const char* bytes : {"<?xml version=\"1.0\"?><plist><dict><key>x", "bplist00\x01\x02garbage", ""}) {
        SCOPED_TRACE(bytes);
        fs::path bundle = build(BundleBuilder("Bad.app").rawInfoPlist(bytes));
        EXPECT_THROW(pelkit::BundleReader::read(urlOf(bundle)), platform::PlistError);
    }
    // Parsing fails before any tool is asked.
    EXPECT_EQ(fakes.toolCalls(), 0);
}

TEST_F(BundleReader, UnreadableInfoPlistPassesTheReadErrorThrough) {
    // A folder where the file belongs exists but cannot be read as bytes.
    fs::path bundle = build(BundleBuilder("Odd.app").withoutInfoPlist());
    // A folder at the Info.plist path exists, so the read is attempted and fails on the read
    // itself.
    fs::create_directories(bundle / "Contents/Info.plist");
    // The PelError handler sits first, so a read error wrapped as a PelError fails the test; only
    // a std::system_error with is_a_directory passes.
    try {
        pelkit::BundleReader::read(urlOf(bundle));
        FAIL() << "read succeeded";
    } catch (const PelError&) {
        FAIL() << "a read error became a PelError";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::is_a_directory);
    }
}

// ---- Receipt and Apple-owned ----

TEST_F(BundleReader, ReceiptOfAnyKindMarksAnAppStoreApp) {
    // A bundle built with a receipt counts as App Store; one built without it does not.
    EXPECT_TRUE(pelkit::BundleReader::read(urlOf(build(BundleBuilder("Store.app").receipt()))).isMacAppStore);
    EXPECT_FALSE(pelkit::BundleReader::read(urlOf(build(BundleBuilder("Plain.app")))).isMacAppStore);
    fs::path folderReceipt = build(BundleBuilder("Folder.app"));
    // A folder at the receipt path is enough, so presence decides, not the kind of entry.
    fs::create_directories(folderReceipt / "Contents/_MASReceipt/receipt");
    EXPECT_TRUE(pelkit::BundleReader::read(urlOf(folderReceipt)).isMacAppStore);
}

TEST_F(BundleReader, AppleOwnedIsTheCaseSensitivePrefixWithItsDot) {
    // Only the exact, case-sensitive prefix "com.apple." counts: "com.applesoft" lacks the dot
    // after apple, "Com.apple" differs in case, and the bare "com.apple" has no dot at all.
    const std::vector<std::pair<std::string, bool>> cases = {{"com.apple.Safari", true},
                                                             {"com.applesoft.tool", false},
                                                             {"Com.apple.x", false},
                                                             {"com.apple", false}};
    for (const auto& [id, owned] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(pelkit::BundleReader::read(urlOf(build(BundleBuilder("A.app").bundleID(id)))).isAppleOwned,
                  owned);
    }
}

// ---- Architectures ----

// The header the reader reads is that of the file CFBundleExecutable names, without running a
// tool: a lipo in the tool folder stays unasked. MachOHeaderTests.cpp holds the header's own cases.
TEST_F(BundleReader, ArchitecturesComeFromTheMainExecutablesHeader) {
    using namespace pelsupport::machO;
    using pelsupport::fatMachO;
    using pelsupport::thinMachO;
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"thin arm64e with its ABI bit", thinMachO(arm64e), {"arm64e"}},
        {"fat in the file's order", fatMachO({arm64, x86_64}), {"arm64", "x86_64"}},
        {"a shell script", "#!/bin/sh\nexit 0\n", {}},
    };
    // If the reader asked lipo it would get ppc, which no case expects; the zero call count below
    // confirms lipo is never run.
    tools.install("lipo", FakeReply().withOut("ppc\n"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The executable's name differs from the bundle's, so the header is found only by
        // following CFBundleExecutable.
        fs::path bundle = build(BundleBuilder("Tool.app").executable("tool-bin").executableBytes(c.bytes));
        EXPECT_EQ(pelkit::BundleReader::read(urlOf(bundle)).archs, c.expected);
    }
    EXPECT_EQ(tools.callCount("lipo"), 0);
}

// The name strips both the trailing slash and the .app extension, while the record keeps the
// slashed Url unchanged.
TEST_F(BundleReader, TrailingSlashNamesTheSameBundle) {
    fs::path bundle = build(BundleBuilder("Slash.app").remove("CFBundleName"));
    Url withSlash = Url::fromFilePath(bundle.string() + "/");
    InstalledApp app = pelkit::BundleReader::read(withSlash);
    EXPECT_EQ(app.path, withSlash);
    EXPECT_EQ(app.name, "Slash");
    // The default builder's executable is fat, with x86_64 before arm64, and the reader keeps the
    // file's order.
    EXPECT_EQ(app.archs, (std::vector<std::string>{"x86_64", "arm64"}));
    EXPECT_EQ(pelkit::BundleReader::readTeamID(urlOf(bundle)), FakeBundleTools::defaultTeamID);
    // read already ran codesign once; readTeamID on the unslashed Url is answered from the same
    // cache row, so both forms share a key.
    EXPECT_EQ(fakes.codesignCalls(), 1);
    // codesign is given the path without its trailing slash.
    EXPECT_EQ(tools.calls("codesign").at(0).args.back(), bundle.string());
}

TEST_F(BundleReader, NoArchitecturesWithoutAnExecutableFile) {
    fs::path noFile = build(BundleBuilder("NoFile.app").withoutExecutableFile());
    EXPECT_TRUE(pelkit::BundleReader::read(urlOf(noFile)).archs.empty());
    fs::path noKey = build(BundleBuilder("NoKey.app").remove("CFBundleExecutable"));
    InstalledApp app = pelkit::BundleReader::read(urlOf(noKey));
    EXPECT_TRUE(app.archs.empty());
    // A missing executable stops only the header read; the Team ID is still looked up.
    EXPECT_EQ(app.teamID, FakeBundleTools::defaultTeamID);
}

// A pipe or a folder where the executable belongs is not read: a pipe would block the scan.
TEST_F(BundleReader, AnExecutableThatIsNoRegularFileGivesNoArchitectures) {
    fs::path pipe = build(BundleBuilder("Pipe.app").withoutExecutableFile());
    fs::create_directories(pipe / "Contents/MacOS");
    // A FIFO at the executable path would block an open for reading until a writer appears.
    ASSERT_EQ(::mkfifo((pipe / "Contents/MacOS/Pipe").c_str(), 0644), 0);
    fs::path folder = build(BundleBuilder("Folder.app").withoutExecutableFile());
    fs::create_directories(folder / "Contents/MacOS/Folder");
    fs::path linked = build(BundleBuilder("Linked.app").withoutExecutableFile());
    fs::create_directories(linked / "Contents/MacOS");
    // A symlink to the pipe is refused too, so the check applies to what the link points at.
    fs::create_symlink(pipe / "Contents/MacOS/Pipe", linked / "Contents/MacOS/Linked");
    for (const fs::path& bundle : {pipe, folder, linked}) {
        SCOPED_TRACE(bundle.string());
        InstalledApp app = pelkit::BundleReader::read(urlOf(bundle));
        EXPECT_TRUE(app.archs.empty());
        EXPECT_EQ(app.teamID, FakeBundleTools::defaultTeamID);
    }
}

// ---- Team ID ----

struct TeamCase {
    const char* name;
    FakeReply reply;
    std::optional<std::string> expected;
};

TEST_F(BundleReader, TeamIdentifierLineVariants) {
    // Replaces codesign's TeamIdentifier line with the given text; the signing identifier is left
    // at its default.
    auto display = [](std::optional<std::string> team, std::optional<std::string> teamLine) {
        return FakeBundleTools::codesignDisplayReply(std::move(team), std::nullopt, std::move(teamLine));
    };
    // Rules shown here: the key counts only at the start of a line; the value is the rest of the
    // line after the first "=", trimmed of blanks and tabs, e.g. "\t  AB CD \t" gives "AB CD";
    // "not set" means none; the last line wins; standard error is read after standard output; the
    // exit status is ignored.
    const std::vector<TeamCase> cases = {
        {"signed by a team", FakeBundleTools::codesignDisplayReply("ABCDE12345"), "ABCDE12345"},
        {"ad hoc: not set", FakeBundleTools::codesignDisplayReply(std::nullopt), std::nullopt},
        {"not signed at all", FakeBundleTools::codesignNotSignedReply(), std::nullopt},
        {"not set, padded", display(std::nullopt, "TeamIdentifier= \tnot set "), std::nullopt},
        {"empty value is a Team ID", display("ABCDE12345", "TeamIdentifier="), ""},
        {"blanks and tabs trimmed", display("ABCDE12345", "TeamIdentifier=\t  AB CD \t"), "AB CD"},
        {"the value is the rest of the line", display("X", "TeamIdentifier=X=TeamIdentifier=Y"),
         "X=TeamIdentifier=Y"},
        {"a key inside a line does not count", display("ABCDE12345", "note: TeamIdentifier=ABCDE12345"),
         std::nullopt},
        {"nor an indented one", display("ABCDE12345", " TeamIdentifier=ABCDE12345"), std::nullopt},
        {"the last of two lines", display("TWO", "TeamIdentifier=ONE\nTeamIdentifier=TWO"), "TWO"},
        {"standard error comes after standard output",
         FakeBundleTools::codesignDisplayReply("SECOND").withOut("TeamIdentifier=FIRST\n"), "SECOND"},
        {"exit status is not looked at", FakeBundleTools::codesignDisplayReply("FAILED123").withStatus(1),
         "FAILED123"},
        {"standard output is read too", FakeReply().withOut("TeamIdentifier=OUT1234567\n"), "OUT1234567"},
        {"no output at all", FakeReply(), std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own bundle name, because the cache is keyed by path and stamp and a
        // reused path could be answered from an earlier case's row.
        fs::path bundle = build(BundleBuilder("T" + std::to_string(n++) + ".app"));
        fakes.codesignDisplay(bundle.string(), c.reply);
        EXPECT_EQ(pelkit::BundleReader::readTeamID(urlOf(bundle)), c.expected);
        // Every answer, a missing Team ID included, is stored as a row.
        EXPECT_EQ(teamRow(bundle), std::optional<std::optional<std::string>>(c.expected));
    }
}

// The executable's path and the signing identifier stand in codesign's output before its own
// TeamIdentifier= line, and whoever built the bundle chose both.
TEST_F(BundleReader, NamesInTheSignatureCannotForgeTheTeamID) {
    // Each forged name tries to make VICTIM0001 the Team ID; the expected answer is always the
    // real signer, or none for ad hoc.
    const std::string victim = "VICTIM0001";
    struct Case {
        const char* name;
        BundleBuilder bundle;
        std::optional<std::string> signedBy; // nullopt: ad hoc
        std::optional<std::string> identifier;
    };
    const std::vector<Case> cases = {
        {"executable named like the line", BundleBuilder("Forged.app").executable("TeamIdentifier=" + victim),
         "OTHER00000", std::nullopt},
        {"ad hoc, executable named like the line",
         BundleBuilder("Forged.app").executable("TeamIdentifier=" + victim), std::nullopt, std::nullopt},
        {"identifier holding the key", BundleBuilder("Forged.app"), "OTHER00000",
         "com.example.forged TeamIdentifier=" + victim},
        {"identifier holding a line feed and the line", BundleBuilder("Forged.app"), "OTHER00000",
         "com.example.forged\nTeamIdentifier=" + victim},
        {"ad hoc, identifier holding a line feed and the line", BundleBuilder("Forged.app"), std::nullopt,
         "com.example.forged\nTeamIdentifier=" + victim},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the cache before each call makes both readTeamID and read run codesign instead
        // of reusing the other's row.
        DB::shared().exec("DELETE FROM cache_teamid");
        fs::path bundle = build(c.bundle);
        fakes.codesignDisplay(bundle.string(),
                              FakeBundleTools::codesignDisplayReply(c.signedBy, c.identifier));
        EXPECT_EQ(pelkit::BundleReader::readTeamID(urlOf(bundle)), c.signedBy);
        DB::shared().exec("DELETE FROM cache_teamid");
        EXPECT_EQ(pelkit::BundleReader::read(urlOf(bundle)).teamID, c.signedBy);
        // The forged text was there to be read, as a Mac would show it.
        ProcResult shown = Proc::run(tools.path("codesign"), {"-dv", "--verbose=4", bundle.string()}, 15);
        EXPECT_NE(shown.stdErr.find("TeamIdentifier=" + victim), std::string::npos) << shown.stdErr;
    }
}

// A control character in the bundle's path or its executable's name would let the name start a
// line of its choosing, even where codesign prints no TeamIdentifier= line of its own (an unsigned
// bundle's message repeats the path). Such a bundle is refused before codesign runs.
TEST_F(BundleReader, ControlCharactersInNamesAreRefused) {
    // Line feeds on both sides would put "TeamIdentifier=VICTIM0001" on a line of its own in any
    // output that repeats the name.
    const std::string forged = "\nTeamIdentifier=VICTIM0001\n";
    // The unsigned reply repeats the path and prints no TeamIdentifier line of its own, so nothing
    // later would outvote a forged line.
    fakes.defaultCodesign(FakeBundleTools::codesignNotSignedReply());
    struct Case {
        const char* name;
        BundleBuilder bundle;
        const char* readError;
    };
    // Refused characters include LF, CR, tab, DEL and U+0085; a bundle folder name gives the path
    // message, a CFBundleExecutable name gives the executable message.
    const std::vector<Case> cases = {
        {"line feed in the folder name", BundleBuilder("Forged" + forged + "x.app"),
         "control character in the bundle path"},
        {"line feed in the executable name", BundleBuilder("Forged.app").executable("Forged" + forged + "x"),
         "control character in CFBundleExecutable"},
        {"carriage return", BundleBuilder("Forged\rTeamIdentifier=VICTIM0001.app"),
         "control character in the bundle path"},
        {"tab in the executable name", BundleBuilder("Forged.app").executable("Forged\tx"),
         "control character in CFBundleExecutable"},
        {"DEL", BundleBuilder("Forged\x7f.app"), "control character in the bundle path"},
        {"next line (U+0085)", BundleBuilder("Forged.app").executable("Forged\u0085x"),
         "control character in CFBundleExecutable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path bundle = build(c.bundle);
        // Both entry points refuse with the same message, but readTeamID reports
        // SEC_TEAMID_MISMATCH while read reports INT_UNEXPECTED.
        expectError(pelErrorOf([&] { pelkit::BundleReader::readTeamID(urlOf(bundle)); }),
                    ErrorCode::SEC_TEAMID_MISMATCH, std::nullopt, c.readError);
        expectError(pelErrorOf([&] { pelkit::BundleReader::read(urlOf(bundle)); }), ErrorCode::INT_UNEXPECTED,
                    std::nullopt, c.readError);
        // A refusal leaves no cached row.
        EXPECT_EQ(teamRow(bundle), std::nullopt);
    }
    EXPECT_EQ(fakes.codesignCalls(), 0);

    // What the unsigned message would have given away, had codesign run on the first bundle.
    fs::path first = dir / "Applications" / ("Forged" + forged + "x.app");
    // The first bundle's path, printed back in the unsigned message, would put the forged key at
    // the start of a line.
    ProcResult shown = Proc::run(tools.path("codesign"), {"-dv", "--verbose=4", first.string()}, 15);
    EXPECT_NE(shown.stdErr.find("\nTeamIdentifier=VICTIM0001\n"), std::string::npos) << shown.stdErr;

    // Names that merely look odd still read.
    fakes.defaultCodesign(FakeBundleTools::codesignDisplayReply("ABCDE12345"));
    // Accented letters, an em dash, spaces and parentheses are not control characters and read
    // normally.
    fs::path fine = build(BundleBuilder("Caf\u00E9 \u2014 Pro (2).app").executable("Caf\u00E9 Pro"));
    EXPECT_EQ(pelkit::BundleReader::read(urlOf(fine)).teamID, "ABCDE12345");
}

TEST_F(BundleReader, CodesignIsAskedWithTheDisplayArguments) {
    fs::path bundle = build(BundleBuilder("Signed.app"));
    pelkit::BundleReader::readTeamID(urlOf(bundle));
    auto calls = tools.calls("codesign");
    ASSERT_EQ(calls.size(), 1u);
    // The bundle path comes last, after -dv and --verbose=4.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-dv", "--verbose=4", bundle.string()}));
}

TEST_F(BundleReader, UnchangedBundleIsAnsweredFromTheCache) {
    fs::path signed_ = build(BundleBuilder("Signed.app"));
    fs::path unsigned_ = build(BundleBuilder("Unsigned.app"));
    fakes.teamID(unsigned_.string(), std::nullopt);

    EXPECT_EQ(pelkit::BundleReader::readTeamID(urlOf(signed_)), FakeBundleTools::defaultTeamID);
    EXPECT_EQ(pelkit::BundleReader::readTeamID(urlOf(unsigned_)), std::nullopt);
    // One run per bundle; the unsigned bundle's "none" is stored as a row like any other answer.
    EXPECT_EQ(fakes.codesignCalls(), 2);

    // A changed answer is not seen while the bundle keeps its stamp; a cached "none" holds too.
    fakes.defaultCodesign(FakeBundleTools::codesignDisplayReply("OTHER00000"));
    fakes.teamID(unsigned_.string(), "OTHER00000");
    EXPECT_EQ(pelkit::BundleReader::readTeamID(urlOf(signed_)), FakeBundleTools::defaultTeamID);
    EXPECT_EQ(pelkit::BundleReader::readTeamID(urlOf(unsigned_)), std::nullopt);
    EXPECT_EQ(pelkit::BundleReader::read(urlOf(unsigned_)).teamID, std::nullopt);
    // The call count stays at two: readTeamID and read are both answered from the rows while the
    // stamps are unchanged.
    EXPECT_EQ(fakes.codesignCalls(), 2);

    // Another modification time of the bundle folder asks again and replaces the row.
    pelsupport::setModificationTime(signed_, 1'600'000'000.25);
    EXPECT_EQ(pelkit::BundleReader::readTeamID(urlOf(signed_)), "OTHER00000");
    EXPECT_EQ(fakes.codesignCalls(), 3);
    EXPECT_EQ(teamRow(signed_), std::optional<std::optional<std::string>>("OTHER00000"));
    // A stamp one second off finds no row, so the mtime must match exactly.
    EXPECT_EQ(DB::shared().getTeamID(signed_.string(), entryStamp(signed_.string()).mtime + 1,
                                     entryStamp(signed_.string()).size),
              std::nullopt);
}

TEST_F(BundleReader, EntryStampIsTheBundleFolderItself) {
    fs::path bundle = build(BundleBuilder("Stamp.app"));
    // The fractional half second must survive, as EXPECT_DOUBLE_EQ below checks.
    pelsupport::setModificationTime(bundle, 1'500'000'000.5);
    EntryStamp stamp = entryStamp(bundle.string());
    EXPECT_DOUBLE_EQ(stamp.mtime, 1'500'000'000.5);
    struct stat st {};
    // The size is the folder entry's own st_size from lstat, not the sum of its contents.
    ASSERT_EQ(::lstat(bundle.c_str(), &st), 0);
    EXPECT_EQ(stamp.size, static_cast<std::int64_t>(st.st_size));
    // Changing a file inside does not move the folder's own stamp.
    pelsupport::writeText(bundle / "Contents/Info.plist",
                          BundleBuilder("Stamp.app").shortVersion("9").infoPlistBytes());
    // Rewriting Contents/Info.plist changes the Contents folder, not the .app folder's own stamp.
    EXPECT_EQ(entryStamp(bundle.string()), stamp);
    // A path that cannot be stat'ed stamps as zero mtime and zero size.
    EXPECT_EQ(entryStamp((dir / "missing.app").string()), (EntryStamp{0, 0}));
}

TEST_F(BundleReader, UnreadableAttributesAreCachedUnderZero) {
    const std::string gone = (dir / "Gone.app").string();
    // The bundle does not exist, yet codesign is still asked and its default answer returned.
    EXPECT_EQ(pelkit::BundleReader::readTeamID(Url::fromFilePath(gone)), FakeBundleTools::defaultTeamID);
    // The answer is stored under the zero stamp that a missing entry gives.
    EXPECT_EQ(DB::shared().getTeamID(gone, 0, 0),
              std::optional<std::optional<std::string>>(FakeBundleTools::defaultTeamID));
}

TEST_F(BundleReader, MissingCodesignGivesNoTeamIDAndCachesNothing) {
    fs::path bundle = build(BundleBuilder("Signed.app"));
    fakes.removeCodesign();
    // With no codesign the answer is none and no row is written, so a later run is not stuck with
    // it.
    EXPECT_EQ(pelkit::BundleReader::readTeamID(urlOf(bundle)), std::nullopt);
    EXPECT_EQ(teamRow(bundle), std::nullopt);

    fakes.defaultCodesign(FakeBundleTools::codesignDisplayReply("LATER00000"));
    EXPECT_EQ(pelkit::BundleReader::readTeamID(urlOf(bundle)), "LATER00000");
}

TEST_F(BundleReader, CodesignTimeOutThrowsForTheTeamIDAndIsDiscardedByRead) {
    fs::path bundle = build(BundleBuilder("Hangs.app"));
    // The scoped override cuts the real wait for codesign to 0.2 s, while the fake reply is
    // delayed 5 s.
    pelkit::testing::ScopedToolTimeout fast(pelsupport::shortTimeOutFor("codesign", 0.2));
    fakes.codesignDisplay(bundle.string(), FakeReply().withErr("TeamIdentifier=LATE\n").withDelay(5));
    try {
        pelkit::BundleReader::readTeamID(urlOf(bundle));
        FAIL() << "no time-out";
    } catch (const PelError& e) {
        EXPECT_EQ(e.code(), ErrorCode::INT_UNEXPECTED);
        // The message names the 15-second limit the reader asks for, not the shortened wait.
        EXPECT_EQ(e.message(), tools.path("codesign") + " timeout after 15s");
    }
    EXPECT_EQ(teamRow(bundle), std::nullopt);

    // read swallows the time-out: the Team ID is none, the rest of the record still reads, and
    // nothing is cached.
    InstalledApp app = pelkit::BundleReader::read(urlOf(bundle));
    EXPECT_EQ(app.teamID, std::nullopt);
    EXPECT_EQ(app.bundleID, "com.example.hangs");
    EXPECT_EQ(teamRow(bundle), std::nullopt);
}

TEST_F(BundleReader, CodesignThatCannotLaunchThrowsTheRunnersError) {
    fs::path bundle = build(BundleBuilder("Signed.app"));
    // Executable but not runnable: the launch itself fails.
    tools.installScript("codesign", "");
    // The literal is split so that E and F after \x7f are not read as more hex digits of the
    // escape.
    pelsupport::writeText(tools.path("codesign"), "\x7f"
                                                  "ELF garbage");
    // The file stays executable for its owner, so the failure comes from the launch, not from a
    // permission check.
    fs::permissions(tools.path("codesign"), fs::perms::owner_all);
    // Whatever the process runner throws passes out of readTeamID unchanged; read turns it into no
    // Team ID.
    EXPECT_ANY_THROW(pelkit::BundleReader::readTeamID(urlOf(bundle)));
    EXPECT_EQ(teamRow(bundle), std::nullopt);
    EXPECT_EQ(pelkit::BundleReader::read(urlOf(bundle)).teamID, std::nullopt);
}

} // namespace
} // namespace pelkit
