/*
 * Runs the update engine end to end through UpdateFixture. Each test installs Foo 1.0, publishes a
 * release on the fixture's local server and calls update, then checks the result or PelError, the
 * progress texts, the journalled events, the telemetry reports, the calls the fake tools recorded,
 * and what is left in the cache and the temporary root. EngineUpdate shares one fixture and one
 * installed app per test. Table-driven tests build a fresh UpdateFixture for each case, so server
 * scripts, events and tool calls stay separate between cases. The helpers line, passedSteps and
 * packageSteps build the exact JSON event lines expected, and expectFailure checks the single
 * failure record a failed run leaves.
 */
#include "PelKit/Engine.hpp"

#include "PelKit/Update/DownloadCache.hpp"
#include "Platform/Errors.hpp"
#include "Platform/Sha256.hpp"
#include "Support/ArchiveBuilder.hpp"
#include "Support/FakeInstallTools.hpp"
#include "Support/FakeVerifyTools.hpp"
#include "Support/FooFixture.hpp"
#include "Support/FooPackage.hpp"
#include "Support/UpdateAssertions.hpp"
#include "Support/UpdateFixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <regex>
#include <set>
#include <thread>

using namespace pelkit;
namespace fs = std::filesystem;
using pelsupport::BundleBuilder;
using pelsupport::fooBundle;
using pelsupport::installedVersion;
using pelsupport::kFoo;
using pelsupport::PkgStandIn;
using pelsupport::Reply;
using pelsupport::UpdateFixture;
using pelsupport::UpdateRun;

using pelsupport::errorText;
using pelsupport::publishedFoo;
using pelsupport::publishFooPackage;

namespace {

// A package install's success message starts with this text; a version note, when there is one, is
// appended with +, which turns it into a std::string.
constexpr const char* kPkgDone = "installer -pkg completed (Team ABCDE12345)";

// Takes the fields by value and adds the "event" key to that copy, so an expected line compares
// equal to the whole journal entry, including its event name.
Json line(const std::string& event, Json fields) {
    fields["event"] = event;
    return fields;
}

// The verifier's eight steps for a good download of Foo 2.0 (build 1) of `size` bytes.
std::vector<Json> passedSteps(std::int64_t size, const std::string& bundleID = kFoo) {
    auto step = [&](const char* name, const std::string& detail) {
        return line("verify_step",
                    {{"bundleID", bundleID}, {"step", name}, {"passed", true}, {"detail", detail}});
    };
    // The order matters: callers compare whole vectors of events. The size step shows the same
    // number twice because the download matches its published size, e.g. "expected 1234, got
    // 1234".
    return {step("size", fmt::format("expected {}, got {}", size, size)),
            step("sha256", "match"),
            step("extract", "already extracted"),
            step("signature", "valid"),
            step("teamID", "match ABCDE12345"),
            step("gatekeeper", "accepted"),
            step("bundleID", "match " + bundleID),
            step("versionSanity", "downloaded=2.0 (build 1) advertised=2.0")};
}

// The two download steps a package passes before its installer runs.
std::vector<Json> packageSteps(const RemoteVersion& remote) {
    // Unlike passedSteps, this always uses kFoo as the bundle ID.
    auto step = [](const char* name, const std::string& detail) {
        return line("verify_step",
                    {{"bundleID", kFoo}, {"step", name}, {"passed", true}, {"detail", detail}});
    };
    // Dereferences sizeBytes, so the release must carry a published size, as the releases from
    // publishFooPackage do.
    return {step("size", fmt::format("expected {}, got {}", *remote.sizeBytes, *remote.sizeBytes)),
            step("sha256", "match")};
}

// Each test starts with Foo 1.0 installed in its own UpdateFixture; tests that need isolation per
// case build further fixtures locally.
class EngineUpdate : public ::testing::Test {
protected:
    UpdateFixture f;
    InstalledApp app;
    fs::path installedPath;

    void SetUp() override {
        app = f.installApp(fooBundle("1.0"));
        // Kept as a path so tests can read the installed bundle's version after a swap without
        // going back through app.
        installedPath = app.path.filePath();
    }

    // A release of Foo 2.0 as a zip, published at `path`.
    RemoteVersion fooRelease(const std::string& path = "/dl/Foo.zip") {
        // Each call zips a new 2.0 bundle, so tests that publish several releases on one fixture
        // pass distinct paths so their server scripts stay apart.
        return f.publish(f.zipBundle(fooBundle("2.0")), path, "2.0");
    }

    void expectOneFailureRecord(const std::string& code, const std::string& message) {
        // Shortcut for expectFailure on this test's own fixture.
        expectFailure(f, code, message);
    }

    // Exactly one failure line, one report; nothing left in the temporary root.
    static void expectFailure(UpdateFixture& fx, const std::string& code, const std::string& message) {
        std::vector<Json> results = fx.events("install_result");
        // An ASSERT here returns only from this helper; the calling test goes on and reports any
        // later failures as well.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0],
                  line("install_result",
                       {{"bundleID", kFoo}, {"success", false}, {"code", code}, {"message", message}}));
        ASSERT_EQ(fx.telemetry->reports().size(), 1u);
        // The telemetry report must carry the same code and message as the journal line, so both
        // records describe one failure.
        EXPECT_EQ(rawValue(fx.telemetry->reports()[0].error.code()), code);
        EXPECT_EQ(fx.telemetry->reports()[0].error.message(), message);
        // An empty workDirs means the run removed every work directory it made under the temporary
        // root, even though it failed.
        EXPECT_TRUE(fx.workDirs().empty());
    }
};

// ---- A fresh download ----

TEST_F(EngineUpdate, FreshZipDownloadsVerifiesAndSwapsWithABackup) {
    const RemoteVersion remote = fooRelease();
    const auto size = *remote.sizeBytes;
    // Keeps the progress text at 0.0 MB: at most 49,999 / 1,048,576 ≈ 0.048 MB, which shows as 0.0
    // with one decimal.
    ASSERT_LT(size, 50'000); // shows as 0.0 MB

    int workMode = -1;
    std::string workName;
    // The work directory exists only while the run goes on, so its mode and name are read at the
    // verifying step. They are recorded only when exactly one such directory exists.
    f.onText = [&](const std::string& text) {
        if (text != "Verifying signature + Team ID") return;
        auto dirs = f.workDirs();
        if (dirs.size() != 1) return;
        workMode = pelsupport::modeOf(dirs[0]);
        workName = dirs[0].filename().string();
    };
    const UpdateRun run = f.update(app, remote);
    ASSERT_TRUE(run.result) << errorText(run);

    EXPECT_EQ(run.texts,
              (std::vector<std::string>{"Pre-flight", "Downloading Foo (0.0 MB)", "Extracting 0.0 MB",
                                        "Verifying signature + Team ID", "Installing (atomic swap)"}));
    ASSERT_FALSE(run.bytes.empty());
    // The last progress callback reports (received, expected) with both equal to the full size.
    EXPECT_EQ(run.bytes.back(), std::make_pair(size, size));

    // The fixture's engine clock is not advanced in this test, so every duration in the journal is
    // 0.
    std::vector<Json> expected{
        line("download_started", {{"bundleID", kFoo}, {"url", remote.downloadURL->text()}}),
        line("download_finished", {{"bundleID", kFoo}, {"bytes", size}, {"durationMs", 0}})};
    for (Json& step : passedSteps(size))
        expected.push_back(std::move(step));
    expected.push_back(
        line("install_result",
             {{"bundleID", kFoo}, {"success", true}, {"durationMs", 0}, {"message", "installed Foo"}}));
    EXPECT_EQ(f.events(), expected);

    // Replaced, with the previous copy kept.
    EXPECT_EQ(installedVersion(installedPath), "2.0");
    // The backup is kept under the home directory and keyed by bundle ID and the version it
    // replaced.
    const fs::path backup = f.homeDir() / ".local/state/pel/backups/com.example.foo/1.0/Foo.app";
    ASSERT_TRUE(run.result->backupURL());
    EXPECT_EQ(run.result->backupURL()->filePath(), backup.string());
    EXPECT_EQ(installedVersion(backup), "1.0");

    // Cached whole, under the URL's file name; the work directory was private and is gone.
    const fs::path cached = f.cacheFile(kFoo, "2.0", "Foo.zip");
    ASSERT_TRUE(fs::is_regular_file(cached));
    EXPECT_EQ(platform::sha256HexOfFile(cached.string()), *remote.sha256);
    // 0700 means only the owner may read, write or enter the work directory.
    EXPECT_EQ(workMode, 0700);
    // The name is "pel-" followed by an uppercase hex identifier in 8-4-4-4-12 groups.
    EXPECT_TRUE(std::regex_match(
        workName, std::regex("pel-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << workName;
    EXPECT_TRUE(f.workDirs().empty());
    EXPECT_TRUE(f.telemetry->reports().empty());
    // Extraction read the cached copy.
    auto ditto = f.tools.calls("ditto");
    ASSERT_FALSE(ditto.empty());
    // The archive argument to ditto is the cached file itself, so no second copy of the download
    // is made for extraction.
    EXPECT_EQ(ditto[0].args[3], cached.string());
}

TEST_F(EngineUpdate, OtherArchiveFormatsInstallTheSameWay) {
    struct Case {
        std::string name;
        // Each case builds its archive inside that case's own fixture; the case name doubles as
        // the URL's file name.
        std::function<fs::path(UpdateFixture&)> build;
    };
    const Case cases[] = {
        {"Foo.tar.gz", [](UpdateFixture& fx) { return fx.tarGzBundle(fooBundle("2.0")); }},
        {"Foo.dmg", [](UpdateFixture& fx) { return fx.diskImageBundle(fooBundle("2.0")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateFixture fx;
        const InstalledApp installed = fx.installApp(fooBundle("1.0"));
        // The archive's extension reaches the engine only through the URL path "/dl/" plus the
        // case name.
        const UpdateRun run = fx.update(installed, fx.publish(c.build(fx), "/dl/" + c.name, "2.0"));
        ASSERT_TRUE(run.result) << errorText(run);
        EXPECT_EQ(run.result->message(), "installed Foo");
        EXPECT_EQ(installedVersion(installed.path.filePath()), "2.0");
        // Tar.gz and disk image releases go through the same eight verifier steps as a zip.
        EXPECT_EQ(fx.events("verify_step").size(), 8u);
        EXPECT_TRUE(fx.workDirs().empty());
    }
}

// ---- The download cache ----

TEST_F(EngineUpdate, TheSameReleaseAgainComesFromTheCacheWithoutARequest) {
    // 1,572,864 bytes is exactly 1.5 × 1,048,576, which gives the "1.5 MB" texts checked below.
    const fs::path zip = f.zipBundleOfSize(fooBundle("2.0"), 1572864);
    const RemoteVersion remote = f.publish(zip, "/dl/Foo.zip", "2.0");

    const UpdateRun first = f.update(app, remote);
    ASSERT_TRUE(first.result) << errorText(first);
    EXPECT_EQ(first.texts[1], "Downloading Foo (1.5 MB)");
    EXPECT_EQ(first.texts[2], "Extracting 1.5 MB");

    // Puts 1.0 back, so the second update of the same release has real work to do.
    const InstalledApp again = f.installApp(fooBundle("1.0"));
    // Counts are taken before the second run; an unchanged request count afterwards shows the
    // cache answered.
    const std::size_t requests = f.server.requests().size();
    const std::size_t linesBefore = f.events().size();
    const UpdateRun second = f.update(again, remote);
    ASSERT_TRUE(second.result) << errorText(second);

    EXPECT_EQ(f.server.requests().size(), requests);
    EXPECT_TRUE(second.bytes.empty());
    EXPECT_EQ(second.texts, (std::vector<std::string>{"Pre-flight", "Reusing cached download (Foo.zip)",
                                                      "Extracting 1.5 MB", "Verifying signature + Team ID",
                                                      "Installing (atomic swap)"}));
    std::vector<Json> lines = f.events();
    // Drops the first run's lines so that only the second run's journal is indexed below.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(linesBefore));
    // The 11 lines are download_started, download_finished, the 8 verifier steps and
    // install_result.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], line("download_started",
                             {{"bundleID", kFoo}, {"url", remote.downloadURL->text()}, {"cache", true}}));
    // A download served from the cache carries "cache": true and no durationMs, unlike a fresh
    // transfer.
    EXPECT_EQ(lines[1], line("download_finished", {{"bundleID", kFoo}, {"bytes", 1572864}, {"cache", true}}));
    EXPECT_EQ(lines[10]["event"], "install_result");
    EXPECT_EQ(lines[10]["success"], true);
    EXPECT_EQ(installedVersion(again.path.filePath()), "2.0");
    EXPECT_TRUE(f.workDirs().empty());
}

// The download is received beside its place in the cache and renamed there: the work folder never
// holds a copy, and nothing but the finished file stays.
TEST_F(EngineUpdate, TheDownloadIsReceivedInTheCacheFolderAndRenamedIntoPlace) {
    const fs::path zip = f.zipBundleOfSize(fooBundle("2.0"), 1572864);
    const RemoteVersion remote = f.publish(zip, "/dl/Foo.zip", "2.0");
    const fs::path cached = f.cacheFile(kFoo, "2.0", "Foo.zip");
    std::vector<std::string> cacheNames;
    std::size_t workFiles = 0;
    // Looks once, part-way through the transfer: the guard skips the first call (0 bytes), the
    // last (complete), and every call after the first look.
    f.onBytes = [&](std::int64_t got, std::int64_t expected) {
        if (!cacheNames.empty() || got <= 0 || got >= expected) return;
        for (const auto& e : fs::directory_iterator(cached.parent_path()))
            cacheNames.push_back(e.path().filename().string());
        for (const fs::path& work : f.workDirs())
            workFiles += static_cast<std::size_t>(
                std::distance(fs::recursive_directory_iterator(work), fs::recursive_directory_iterator()));
    };
    const UpdateRun run = f.update(app, remote);
    ASSERT_TRUE(run.result) << errorText(run);

    ASSERT_EQ(cacheNames.size(), 1u);
    // While it is still arriving, the file sits beside its final place in the cache under a
    // temporary "pel-dl-" name.
    EXPECT_TRUE(cacheNames[0].starts_with("pel-dl-")) << cacheNames[0];
    EXPECT_EQ(workFiles, 0u);
    // After the rename, the finished file is the only entry in the folder; the temporary name is
    // gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(cached.parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(platform::sha256HexOfFile(cached.string()), *remote.sha256);
}

TEST_F(EngineUpdate, DownloadingTextShowsThePublishedSizeInMegabytes) {
    // Every case points at this 404 path: the run fails right after the download text, which is
    // all these cases check.
    f.server.script("/dl/missing.zip", {Reply::withStatus(404)});
    // 10,485,760 bytes = 10 × 1,048,576 gives "10.0 MB". Without a published size, the text has no
    // size at all.
    const std::pair<std::optional<std::int64_t>, std::string> cases[] = {
        {10485760, "Downloading Foo (10.0 MB)"},
        {1572864, "Downloading Foo (1.5 MB)"},
        {std::nullopt, "Downloading Foo"},
    };
    for (const auto& [size, text] : cases) {
        SCOPED_TRACE(text);
        // Built by hand, with no hash and no archive behind it, since the request never succeeds.
        RemoteVersion remote;
        remote.source = AppSource::sparkle;
        remote.version = "2.0";
        remote.downloadURL = f.server.url("/dl/missing.zip");
        remote.sizeBytes = size;
        const UpdateRun run = f.update(app, remote);
        ASSERT_TRUE(run.error);
        EXPECT_EQ(run.texts, (std::vector<std::string>{"Pre-flight", text}));
    }
}

// ---- Verification aborts and the cache ----

TEST_F(EngineUpdate, AVerificationAbortOverTheFileItselfEvictsTheCachedDownload) {
    struct Case {
        std::string name;
        std::function<BundleBuilder()> bundle;
        // Applied to the built bundle tree before zipping, so the damage is inside the archive the
        // server sends.
        std::function<void(const fs::path& tree)> spoil; // on the bundle before it is zipped
        bool wrongHash;
        ErrorCode code;
        std::string message;
        bool evicted;
        // The hash mismatch is caught before extraction, so its last text is the download text,
        // not the verifying one.
        std::string lastText; // a file that is not the published one is refused before extraction
    };
    const Case cases[] = {
        {"RejectedSignature", [] { return fooBundle("2.0"); },
         [](const fs::path& b) {
             pelsupport::markSignatureRejected(b, "a sealed resource is missing or invalid\n");
         },
         false, ErrorCode::SEC_SIGNATURE_INVALID, "codesign --verify failed", true,
         "Verifying signature + Team ID"},
        {"UnreadableBundle", [] { return BundleBuilder("Foo.app").withoutInfoPlist(); }, nullptr, false,
         ErrorCode::SEC_BUNDLEID_CHANGED, "bundle ID changed", true, "Verifying signature + Team ID"},
        {"HashMismatch", [] { return fooBundle("2.0"); }, nullptr, true, ErrorCode::SRC_HASH_MISMATCH,
         "sha256 mismatch", true, "Downloading Foo (0.0 MB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateFixture fx;
        const InstalledApp installed = fx.installApp(fooBundle("1.0"));
        const auto before = UpdateFixture::snapshot(installed.path.filePath());

        const fs::path tree = fx.dir / ("tree-" + c.name);
        const fs::path bundle = c.bundle().build(tree);
        if (c.spoil) c.spoil(bundle);
        RemoteVersion remote =
            fx.publish(pelsupport::buildZip(tree, fx.dir / "Foo.zip"), "/dl/Foo.zip", "2.0");
        // Overwriting the published hash makes the release disagree with the served bytes; this
        // case expects SRC_HASH_MISMATCH.
        if (c.wrongHash) remote.sha256 = std::string(64, '0');

        const UpdateRun run = fx.update(installed, remote);
        ASSERT_TRUE(run.pelError()) << errorText(run);
        EXPECT_EQ(run.pelError()->code(), c.code);
        EXPECT_EQ(run.pelError()->message(), c.message);
        EXPECT_EQ(run.pelError()->bundleID(), kFoo);
        // Every case here sets evicted, so a failed verification over the file must also remove it
        // from the cache.
        EXPECT_EQ(fs::exists(fx.cacheFile(kFoo, "2.0", "Foo.zip")), !c.evicted);
        EXPECT_EQ(UpdateFixture::snapshot(installed.path.filePath()), before);
        EXPECT_EQ(fx.events("install_result").size(), 1u);
        EXPECT_EQ(run.texts.back(), c.lastText);
        // The failing step is the last one journalled.
        const auto steps = fx.events("verify_step");
        ASSERT_FALSE(steps.empty());
        // Whichever check aborts, the journal ends its verify_step lines with the failing step.
        EXPECT_EQ(steps.back()["passed"], false);
    }
}

TEST_F(EngineUpdate, ABundleTheUserMayNotWriteGoesThroughTheAdministratorScript) {
    // Makes the installed bundle unwritable for the user, so the swap has to go through the
    // administrator script run by osascript.
    f.setWritable(false);
    const UpdateRun run = f.update(app, fooRelease());
    ASSERT_TRUE(run.result) << errorText(run);
    EXPECT_EQ(installedVersion(installedPath), "2.0");
    const auto scripts = pelsupport::osascriptShellCommands(f.tools);
    ASSERT_EQ(scripts.size(), 1u);
    // The administrator's staging folder was made under the injected temporary root, and is gone.
    EXPECT_NE(scripts[0].find(f.temporaryRoot().string() + "/pel-admin-"), std::string::npos) << scripts[0];
    EXPECT_TRUE(f.workDirs().empty());
}

// ---- Installer packages ----

// A package is installed as it is ("pkg") or out of a disk image or zip ("pkg-in-dmg"); only the
// bare package's result notes a bundle left older than advertised.
TEST_F(EngineUpdate, APackageBareOrInAContainerIsRecordedByItsRoadWithTheVersionNoteOnlyWhenBare) {
    struct Case {
        std::string container; // "": the package itself
        std::string version, build, advertised, note;
    };
    // An advertised value like "2.0,300" gives version and build. A note appears only when the
    // bare package leaves an older version or build than advertised; an equal or newer one gives
    // no note.
    const Case cases[] = {
        {"", "2.0", "300", "2.0,300", ""},
        {"", "2.0", "299", "2.0,300", " (installed 2.0, advertised 2.0,300)"},
        {"", "1.9", "1", "2.0", " (installed 1.9, advertised 2.0)"},
        {"", "2.1", "1", "2.0", ""},
        // The package leaves an older version than advertised: no note on this road.
        {"Foo.dmg", "1.9", "1", "2.0", ""},
        {"Foo.zip", "1.9", "1", "2.0", ""},
    };
    for (const Case& c : cases) {
        const bool bare = c.container.empty();
        SCOPED_TRACE((bare ? "bare package" : c.container) + ": " + c.version + " build " + c.build + " vs " +
                     c.advertised);
        UpdateFixture fx;
        const InstalledApp installed = fx.installApp(fooBundle("1.0"));
        const RemoteVersion remote =
            publishFooPackage(fx, installed, c.container, fooBundle(c.version, c.build), c.advertised);

        const UpdateRun run = fx.update(installed, remote);
        ASSERT_TRUE(run.result) << errorText(run);
        // The note is compared as a suffix of the installer's success text.
        EXPECT_EQ(run.result->message(), kPkgDone + c.note);
        if (bare) {
            // A bare package is handed to the system installer, so the result carries no backup.
            EXPECT_FALSE(run.result->backupURL());
        }
        const std::vector<std::string> texts =
            bare ? std::vector<std::string>{"Pre-flight", "Downloading Foo (0.0 MB)",
                                            "Inspecting pkg signature"}
                 : std::vector<std::string>{"Pre-flight", "Downloading Foo (0.0 MB)", "Extracting 0.0 MB",
                                            "Inspecting inner pkg signature"};
        EXPECT_EQ(run.texts, texts);
        const auto lines = fx.events();
        // The five lines are download_started, download_finished, the size and sha256 steps, and
        // install_result. A package never reaches the eight-step verifier.
        ASSERT_EQ(lines.size(), 5u);
        // Positions 2 and 3 hold the two package steps, between the download lines and the result.
        EXPECT_EQ(std::vector<Json>(lines.begin() + 2, lines.begin() + 4), packageSteps(remote));
        EXPECT_EQ(lines[4], line("install_result", {{"bundleID", kFoo},
                                                    {"success", true},
                                                    {"durationMs", 0},
                                                    {"path", bare ? "pkg" : "pkg-in-dmg"},
                                                    {"message", kPkgDone + c.note}}));
        if (bare) {
            // The system installer ran on root's copy of the cached file and rewrote the bundle.
            auto calls = fx.tools.calls("installer");
            ASSERT_EQ(calls.size(), 1u);
            // The copy's path is read from the installer's own arguments. The ditto call below
            // then shows it was made from the cached file.
            const fs::path copy = calls[0].args[1];
            EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-pkg", copy.string(), "-target", "/"}));
            EXPECT_EQ(fx.tools.calls("ditto").at(0).args,
                      (std::vector<std::string>{fx.cacheFile(kFoo, c.advertised, "Foo.pkg").string(),
                                                copy.string()}));
        } else {
            EXPECT_EQ(fx.tools.callCount("installer"), 1);
        }
        EXPECT_EQ(installedVersion(installed.path.filePath()), c.version);
        EXPECT_TRUE(fx.workDirs().empty());
    }
}

// A package never reaches the verifier, but a file that is not the published one is never installed.
TEST_F(EngineUpdate, APackageThatIsNotThePublishedFileIsNeverInstalled) {
    struct Case {
        std::string name;
        std::string container; // "": the package itself
        // When false, the published size is doubled, so the size step fails before the hash is
        // compared.
        bool wrongHash;        // else a wrong size
    };
    const Case cases[] = {
        {"DirectWrongHash", "", true},
        {"DirectWrongSize", "", false},
        {"InZipWrongHash", "Foo.zip", true},
        {"InDiskImageWrongSize", "Foo.dmg", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateFixture fx;
        const InstalledApp installed = fx.installApp(fooBundle("1.0"));
        const auto before = UpdateFixture::snapshot(installed.path.filePath());
        const std::string name = c.container.empty() ? "Foo.pkg" : c.container;
        RemoteVersion remote = publishFooPackage(fx, installed, c.container);
        const std::int64_t size = *remote.sizeBytes;
        if (c.wrongHash)
            remote.sha256 = std::string(64, 'a');
        else
            remote.sizeBytes = size * 2;

        const UpdateRun run = fx.update(installed, remote);
        ASSERT_TRUE(run.pelError()) << errorText(run);
        // The installer is never called for a rejected file, whether bare or inside a zip or disk
        // image.
        EXPECT_EQ(fx.tools.callCount("installer"), 0);
        EXPECT_EQ(UpdateFixture::snapshot(installed.path.filePath()), before);
        const auto steps = fx.events("verify_step");
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.back()["passed"], false);
        if (c.wrongHash) {
            EXPECT_EQ(steps.back()["step"], "sha256");
            expectFailure(fx, "SRC_HASH_MISMATCH", "sha256 mismatch");
        } else {
            EXPECT_EQ(steps.back()["step"], "size");
            expectFailure(fx, "SRC_FEED_MALFORMED", fmt::format("size mismatch {} vs {}", size, size * 2));
        }
        // Not the published file: served again it would fail the same way.
        EXPECT_FALSE(fs::exists(fx.cacheFile(kFoo, "2.0", name)));
    }
}

TEST_F(EngineUpdate, PackageTeamIDIsCheckedAgainstTheOverrideReadAtInstallTime) {
    const fs::path pkg = pelsupport::buildPkg(PkgStandIn(), f.dir / "built/Foo.pkg");
    const RemoteVersion remote = f.publish(pkg, "/dl/Foo.pkg", "2.0");
    OverrideEntry entry;
    entry.expectedTeamID = "ZZZZZ99999";
    // The override is set after publishing and just before the update, so the run reads the
    // overrides at install time.
    f.setOverrides({{kFoo, entry}});
    const UpdateRun run = f.update(app, remote);
    ASSERT_TRUE(run.pelError()) << errorText(run);
    EXPECT_EQ(run.pelError()->code(), ErrorCode::SEC_TEAMID_MISMATCH);
    EXPECT_EQ(f.tools.callCount("installer"), 0);
    expectOneFailureRecord("SEC_TEAMID_MISMATCH",
                           "pkg signed by ABCDE12345, installed app signed by ZZZZZ99999");
}

// ---- Homebrew hand-off ----

TEST_F(EngineUpdate, HandOffRunsBrewWithoutPreflightOrWorkDirectory) {
    struct Case {
        std::string name;
        std::optional<std::string> artifact;
        bool useBrew;
    };
    // Two ways into the hand-off: an "installer" artifact on its own, or an "app" artifact with
    // the useBrew override.
    const Case cases[] = {{"InstallerArtifact", "installer", false}, {"AppWithUseBrew", "app", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateFixture fx;
        const InstalledApp installed = fx.installApp(fooBundle("1.0"));
        if (c.useBrew) {
            OverrideEntry entry;
            entry.useBrew = true;
            fx.setOverrides({{kFoo, entry}});
        }
        RemoteVersion remote = publishedFoo(fx);
        // The source token becomes the cask name in the brew command.
        remote.sourceToken = "foo";
        remote.artifactType = c.artifact;

        const UpdateRun run = fx.update(installed, remote);
        ASSERT_TRUE(run.result) << errorText(run);
        // A release without an artifact type would show as "unknown" in the hand-off text.
        const std::string artifact = c.artifact.value_or("unknown");
        EXPECT_EQ(run.texts, (std::vector<std::string>{"Handing off to Homebrew (artifact=" + artifact + ")",
                                                       "brew install --cask foo --force"}));
        auto brew = fx.tools.calls("brew");
        ASSERT_EQ(brew.size(), 1u);
        EXPECT_EQ(brew[0].args, (std::vector<std::string>{"install", "--cask", "foo", "--force"}));
        // The message only has to start with the command and "ok —"; what follows it is not
        // checked.
        EXPECT_TRUE(run.result->message().starts_with("brew install --cask foo ok \u2014 "))
            << run.result->message();
        EXPECT_EQ(fx.events(),
                  (std::vector<Json>{line("install_result", {{"bundleID", kFoo},
                                                             {"success", true},
                                                             {"durationMs", 0},
                                                             {"path", "brew"},
                                                             {"source", "brew"},
                                                             {"message", run.result->message()}})}));
        // A hand-off makes no temporary root, sends no request and runs no pre-flight; only the
        // install_result line is journalled.
        EXPECT_FALSE(fs::exists(fx.temporaryRoot()));
        EXPECT_TRUE(fx.server.requests().empty());
        // The fake brew leaves the bundle alone, so the installed version stays 1.0 even though
        // the run succeeds.
        EXPECT_EQ(installedVersion(installed.path.filePath()), "1.0");
    }
}

TEST_F(EngineUpdate, UseBrewWithoutAHomebrewTokenTakesTheNormalRoad) {
    OverrideEntry entry;
    entry.useBrew = true;
    f.setOverrides({{kFoo, entry}});
    struct Case {
        std::string name;
        AppSource source;
        std::optional<std::string> token;
    };
    // useBrew is set for both cases, yet neither is handed off: one is not a Homebrew release, and
    // the other has no token.
    const Case cases[] = {{"Sparkle", AppSource::sparkle, "foo"},
                          {"HomebrewWithoutToken", AppSource::homebrew, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const InstalledApp installed = f.installApp(fooBundle("1.0"));
        // Each case uses its own URL path because both cases share this test's fixture and server.
        RemoteVersion remote = fooRelease("/dl/" + c.name + "/Foo.zip");
        remote.source = c.source;
        remote.sourceToken = c.token;
        remote.artifactType = "installer";
        const UpdateRun run = f.update(installed, remote);
        ASSERT_TRUE(run.result) << errorText(run);
        EXPECT_EQ(run.texts.front(), "Pre-flight");
        EXPECT_EQ(run.result->message(), "installed Foo");
    }
    // Checked once after the loop: brew was never run for either case.
    EXPECT_EQ(f.tools.callCount("brew"), 0);
}

TEST_F(EngineUpdate, HomebrewReleaseWithoutArtifactTypeIsNotHandedOff) {
    RemoteVersion remote = fooRelease();
    remote.sourceToken = "foo";
    // A token without an artifact type is not enough for a hand-off; the run starts with the
    // normal pre-flight.
    remote.artifactType = std::nullopt;
    const UpdateRun run = f.update(app, remote);
    ASSERT_TRUE(run.result) << errorText(run);
    EXPECT_EQ(f.tools.callCount("brew"), 0);
    EXPECT_EQ(run.texts.front(), "Pre-flight");
}

TEST_F(EngineUpdate, HandOffDryRunOnlyReturnsItsMessage) {
    // Even a running application does not stop a hand-off's dry run: it returns before any check.
    f.workspace.set({{4242, installedPath.string(), std::string(kFoo)}});
    RemoteVersion remote = fooRelease();
    remote.sourceToken = "foo";
    remote.artifactType = "suite";
    const UpdateRun run = f.update(app, remote, /*dryRun=*/true);
    ASSERT_TRUE(run.result) << errorText(run);
    EXPECT_TRUE(run.result->success());
    EXPECT_EQ(run.result->message(), "dry-run: would run 'brew install --cask foo --force' (artifact=suite)");
    EXPECT_FALSE(run.result->backupURL());
    // The hand-off dry run returns before any progress text, event, tool call or temporary root.
    EXPECT_TRUE(run.texts.empty());
    EXPECT_TRUE(f.events().empty());
    EXPECT_EQ(f.tools.callCount("brew"), 0);
    EXPECT_FALSE(fs::exists(f.temporaryRoot()));
}

// ---- Dry run ----

TEST_F(EngineUpdate, DryRunChecksThenRecordsAndChangesNothing) {
    const RemoteVersion remote = fooRelease();
    const auto before = UpdateFixture::snapshot(installedPath);
    const UpdateRun run = f.update(app, remote, /*dryRun=*/true);
    ASSERT_TRUE(run.result) << errorText(run);
    EXPECT_EQ(run.result->message(),
              "dry-run: would download " + remote.downloadURL->text() + " and install");
    EXPECT_EQ(run.texts, (std::vector<std::string>{"Pre-flight"}));
    // A dry run journals a single download_finished line marked dryRun and nothing else.
    EXPECT_EQ(f.events(),
              (std::vector<Json>{line("download_finished", {{"bundleID", kFoo}, {"dryRun", true}})}));
    EXPECT_TRUE(f.server.requests().empty());
    EXPECT_TRUE(f.workDirs().empty());
    EXPECT_FALSE(fs::exists(f.cacheFile(kFoo, "2.0", "Foo.zip")));
    EXPECT_EQ(UpdateFixture::snapshot(installedPath), before);
    // No ditto call shows that nothing was extracted or copied.
    EXPECT_TRUE(f.tools.calls("ditto").empty());
    EXPECT_TRUE(f.telemetry->reports().empty());
}

TEST_F(EngineUpdate, DryRunFailsLikeARealRunWhenThePreflightDoes) {
    struct Case {
        std::string name;
        std::function<void(UpdateFixture&)> setup;
        std::string code, message;
    };
    const Case cases[] = {
        {"Running",
         [](UpdateFixture& fx) {
             // The running process's path differs from the installed one, yet the pre-flight still
             // refuses the run.
             fx.workspace.set({{4242, "/x/Foo.app", std::string(kFoo)}});
         },
         "ENV_APP_RUNNING", "Foo is running \u2014 quit before update"},
        {"DiskFull", [](UpdateFixture& fx) { fx.freeBytes = 10; }, "ENV_DISK_FULL", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateFixture fx;
        const InstalledApp installed = fx.installApp(fooBundle("1.0"));
        c.setup(fx);
        const RemoteVersion remote = fx.publish(fx.zipBundle(fooBundle("2.0")), "/dl/Foo.zip", "2.0");
        const UpdateRun run = fx.update(installed, remote, /*dryRun=*/true);
        ASSERT_TRUE(run.pelError()) << errorText(run);
        EXPECT_EQ(rawValue(run.pelError()->code()), c.code);
        // Only a case that names a message has it compared; the code is always checked.
        if (!c.message.empty()) {
            EXPECT_EQ(run.pelError()->message(), c.message);
        }
        const auto lines = fx.events();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["event"], "install_result");
        EXPECT_EQ(lines[0]["code"], c.code);
        EXPECT_EQ(fx.telemetry->reports().size(), 1u);
        EXPECT_TRUE(fx.server.requests().empty());
        // A dry run that fails in pre-flight also leaves no temporary root and sends no request.
        EXPECT_FALSE(fs::exists(fx.temporaryRoot()));
    }
}

TEST_F(EngineUpdate, AVerifierAbortGivesOneFailureLineAfterItsSteps) {
    const fs::path zip = f.zipBundle(fooBundle("2.0"));
    RemoteVersion remote = f.publish(zip, "/dl/Foo.zip", "2.0");
    remote.sha256 = std::string(64, 'a');
    const UpdateRun run = f.update(app, remote);
    ASSERT_TRUE(run.pelError());
    const auto lines = f.events();
    // The verifier journals the passing size step and then the failing sha256 step before the one
    // failure line.
    ASSERT_EQ(lines.size(), 5u); // started, finished, size, sha256, failure
    EXPECT_EQ(lines[2]["step"], "size");
    EXPECT_EQ(lines[3], line("verify_step", {{"bundleID", kFoo},
                                             {"step", "sha256"},
                                             {"passed", false},
                                             {"detail", platform::sha256HexOfFile(zip.string()) +
                                                            " != " + std::string(64, 'a')}}));
    EXPECT_EQ(lines[4], line("install_result", {{"bundleID", kFoo},
                                                {"success", false},
                                                {"code", "SRC_HASH_MISMATCH"},
                                                {"message", "sha256 mismatch"}}));
    // The report is tagged with the error code, its class, the bundle ID, and the installed and
    // remote versions.
    EXPECT_EQ(f.telemetry->reports()[0].tags, (Tags{{"code", "SRC_HASH_MISMATCH"},
                                                    {"class", "sourceDefect"},
                                                    {"bundleID", kFoo},
                                                    {"installed", "1.0"},
                                                    {"remote", "2.0"}}));
}

// The transfer and the archive's listing end on a stop; the steps after them are never cut short.
TEST_F(EngineUpdate, CancellationAfterTheListingDoesNotStopTheLaterSteps) {
    const RemoteVersion remote = fooRelease();
    std::stop_source stop;
    f.onText = [&](const std::string& text) {
        // The stop is requested once verifying begins, after the transfer and the listing are
        // done; the update still completes.
        if (text.starts_with("Verifying")) stop.request_stop();
    };
    const UpdateRun run = f.update(app, remote, false, stop.get_token());
    ASSERT_TRUE(run.result) << errorText(run);
    EXPECT_EQ(installedVersion(installedPath), "2.0");
}

// ---- Durations ----

// The clock steps 1234 ms inside one step: that step's line shows exactly 1234 (a difference of two
// absolute times as doubles shows 1233).
TEST_F(EngineUpdate, EachTimedStepRecordsTheExactMillisecondsOfItsClockReadings) {
    struct Case {
        std::string name;
        // Arranges for the clock to step inside the timed step; returns the release.
        std::function<RemoteVersion(UpdateFixture& fx)> setup;
        std::string event;
    };
    // Moves the engine's clock forward by 1234 ms at one point inside the step being timed.
    const auto step = [](UpdateFixture& fx) { fx.engineClock.advance(std::chrono::milliseconds(1234)); };
    const Case cases[] = {
        {"HandOff",
         [&](UpdateFixture& fx) {
             // Stored in fx.onText and captures fx by reference; fx outlives the run that calls
             // it.
             fx.onText = [&fx, step](const std::string& text) {
                 if (text.starts_with("brew install")) step(fx);
             };
             RemoteVersion r = publishedFoo(fx);
             r.sourceToken = "foo";
             r.artifactType = "installer";
             return r;
         },
         "install_result"},
        {"Transfer",
         [&](UpdateFixture& fx) {
             fx.onText = [&fx, step](const std::string& text) {
                 // The clock moves once the download text is shown, inside the transfer whose
                 // download_finished line is checked.
                 if (text.starts_with("Downloading")) step(fx);
             };
             return publishedFoo(fx);
         },
         "download_finished"},
        {"Installation",
         [&](UpdateFixture& fx) {
             // Shared, so every copy of the callback held by the file operations sees the same
             // flag; the clock moves only on the first file operation.
             auto stepped = std::make_shared<bool>(false);
             fx.setFileOps([&fx, step, stepped](const platform::FileOps::Call&) -> std::optional<int> {
                 if (!*stepped) step(fx);
                 *stepped = true;
                 // Returning no error code lets each file operation run normally.
                 return std::nullopt;
             });
             return publishedFoo(fx);
         },
         "install_result"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateFixture fx;
        const InstalledApp installed = fx.installApp(fooBundle("1.0"));
        const UpdateRun run = fx.update(installed, c.setup(fx));
        ASSERT_TRUE(run.result) << errorText(run);
        const auto lines = fx.events(c.event);
        ASSERT_EQ(lines.size(), 1u);
        // An exact 1234 shows each duration is the difference of the two clock readings taken in
        // whole milliseconds.
        EXPECT_EQ(lines[0]["durationMs"], 1234) << lines[0].dump();
    }
}

// ---- Download file names ----

TEST_F(EngineUpdate, FeedFileNamesNeverAddressAFolder) {
    // A sentinel file in the temporary root shows that no download name can point at the root or
    // at a folder in it.
    fs::create_directories(f.temporaryRoot());
    pelsupport::writeText(f.temporaryRoot() / "sentinel", "keep");
    const fs::path zip = f.zipBundle(fooBundle("2.0"));
    struct Case {
        std::string urlPath;
        std::string fileName;
    };
    // Names that decode to nothing, "..", or "." fall back to "download.bin". An escaped slash or
    // NUL turns into "_", e.g. "%2E%2E%2Fx.zip" gives ".._x.zip".
    const Case cases[] = {
        {"/dl/", "download.bin"},           {"/dl/%2E%2E", "download.bin"}, {"/dl/.", "download.bin"},
        {"/dl/%2E%2E%2Fx.zip", ".._x.zip"}, {"/dl/%2E%2E%00", ".._"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.urlPath);
        // Each case uses its own version, 2.0, 2.1 and so on, so each case gets its own cache
        // folder.
        const std::string version = "2." + std::to_string(n++);
        // The client squashes a plain "." segment; the server decodes the escaped ones.
        for (const std::string& p : {std::string("/dl/"), std::string("/dl/.."), std::string("/dl/../x.zip"),
                                     std::string("/dl/..\0", 7)})
            f.server.script(p, {Reply::fromFile(zip)});
        RemoteVersion remote;
        remote.source = AppSource::sparkle;
        remote.version = version;
        remote.downloadURL = Url::parse(f.server.baseUrl() + c.urlPath);
        ASSERT_TRUE(remote.downloadURL);
        const InstalledApp installed = f.installApp(fooBundle("1.0"));
        const UpdateRun run = f.update(installed, remote);
        // The release says 2.n while the bundle says 2.0; only the name matters here.
        EXPECT_TRUE(fs::is_regular_file(f.cacheFile(kFoo, version, c.fileName)))
            << errorText(run) << " " << f.server.requests().back().path;
        EXPECT_EQ(pelsupport::readText(f.temporaryRoot() / "sentinel"), "keep");
        // Only the sentinel remains in the temporary root: no work directory and no stray file.
        EXPECT_EQ(f.workDirs(), (std::vector<fs::path>{f.temporaryRoot() / "sentinel"}));
    }
}

TEST_F(EngineUpdate, ADownloadNamedLikeTheExtractionFolderStillInstalls) {
    // "extracted" is the name of the extraction folder in the work directory; a download of that
    // name must not collide with it.
    const UpdateRun run = f.update(app, fooRelease("/dl/extracted"));
    ASSERT_TRUE(run.result) << errorText(run);
    EXPECT_EQ(installedVersion(installedPath), "2.0");
}

// ---- Concurrency ----

TEST_F(EngineUpdate, TwoApplicationsUpdateAtOnceEachInItsOwnDirectory) {
    // A second app with its own bundle ID, so the two runs share nothing but the fixture.
    const InstalledApp bar =
        f.installApp(BundleBuilder("Bar.app").bundleID("com.example.bar").name("Bar").shortVersion("1.0"));
    const RemoteVersion fooRemote = fooRelease();
    const RemoteVersion barRemote = f.publish(
        f.zipBundle(BundleBuilder("Bar.app").bundleID("com.example.bar").name("Bar").shortVersion("2.0"),
                    "Bar.zip"),
        "/dl/Bar.zip", "2.0");

    UpdateRun fooRun, barRun;
    // Both updates run on one shared fixture at the same time; each thread writes only its own
    // UpdateRun.
    std::thread a([&] { fooRun = f.update(app, fooRemote); });
    std::thread b([&] { barRun = f.update(bar, barRemote); });
    a.join();
    b.join();
    ASSERT_TRUE(fooRun.result) << errorText(fooRun);
    ASSERT_TRUE(barRun.result) << errorText(barRun);
    EXPECT_EQ(installedVersion(installedPath), "2.0");
    EXPECT_EQ(installedVersion(bar.path.filePath()), "2.0");

    // Each extraction went into the "extracted" folder of its own work directory.
    std::set<std::string> workDirs;
    for (const auto& call : f.tools.calls("ditto")) {
        // Extraction calls are the ditto calls with five arguments starting with "-x"; the last
        // argument is the destination folder.
        if (call.args.size() == 5 && call.args[0] == "-x") {
            const fs::path into(call.args[4]);
            EXPECT_EQ(into.filename(), "extracted");
            // Each destination sits in a work directory directly under the temporary root.
            EXPECT_EQ(into.parent_path().parent_path(), f.temporaryRoot());
            workDirs.insert(into.parent_path().string());
        }
    }
    // Two distinct work directories show that the concurrent runs never shared one.
    EXPECT_EQ(workDirs.size(), 2u);
    EXPECT_TRUE(f.workDirs().empty());
    EXPECT_EQ(f.events("install_result").size(), 2u);
}

} // namespace
