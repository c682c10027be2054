/*
 * Exercises the verifier's steps in their order (size, sha256, extract, signature, teamID,
 * gatekeeper, bundleID, versionSanity) through the VerifierTest fixture, and also the split form
 * in which verifyDownload's CheckedDownload is handed on to the bundle steps. Each test states the
 * exact list of step records and, on an abort, the error code and message; a failed step ends the
 * list, except gatekeeper, which the tests show recorded without stopping the run. Tool behaviour
 * is steered through the fakes and ScopedToolTimeout, whose callback maps each requested timeout
 * to the one used. Compile-time checks pin that only a CheckedDownload reaches the bundle steps,
 * and a separate test pins the size tolerance.
 */
#include "PelKit/Update/VerifierFixture.hpp"

#include "PelKit/Core/Proc.hpp"
#include "Platform/Plist.hpp"
#include "Support/PlistBytes.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelkit {

namespace {

using pelsupport::BundleBuilder;
using pelsupport::FakeBundleTools;
using pelsupport::FakeReply;
using pelsupport::FakeTools;
using platform::PlistValue;

// An override carrying only an expected Team ID; passing an empty string gives an override that
// expects no Team ID at all.
OverrideEntry teamOverride(std::optional<std::string> teamID) {
    OverrideEntry e;
    e.expectedTeamID = std::move(teamID);
    return e;
}

// An override listing earlier identifiers the installed app may have had.
OverrideEntry previousIDs(std::vector<std::string> ids) {
    OverrideEntry e;
    e.previousBundleIDs = std::move(ids);
    return e;
}

// A reply held back by the given seconds, used with a shortened timeout to force a tool to time
// out.
FakeReply slowReply(double seconds) {
    FakeReply r;
    r.delaySeconds = seconds;
    return r;
}

using namespace verifiertest;

// Named after the file's suite; the library's class is pelkit::Verifier below.
class Verifier : public VerifierTest {};

TEST_F(Verifier, EveryStepPassesWithTheToolsCommandLines) {
    std::mutex m;
    std::vector<std::pair<std::string, double>> requested;
    // The callback returns the requested timeout unchanged, so this only records each tool's
    // request; the lock guards the shared vector.
    pelkit::testing::ScopedToolTimeout record([&](const std::string& path, double seconds) {
        std::lock_guard lock(m);
        requested.emplace_back(fs::path(path).filename().string(), seconds);
        return seconds;
    });
    expectPassed(verify(), {sizeNone, hashNone, extracted, signatureValid, teamMatch, gatekeeperAccepted,
                            bundleMatch, versionOK});

    const std::string app = bundle.string();
    const auto codesign = tools.calls("codesign");
    ASSERT_FALSE(codesign.empty());
    // The exact command line is pinned, the bundle path last.
    EXPECT_EQ(codesign[0].args,
              (std::vector<std::string>{"--verify", "--deep", "--strict", "--verbose=2", app}));
    const auto spctl = tools.calls("spctl");
    ASSERT_EQ(spctl.size(), 1u);
    EXPECT_EQ(spctl[0].args, (std::vector<std::string>{"--assess", "--type", "execute", "--verbose", app}));
    // --verify runs first; the later codesign runs are the Team ID reads (-dv, 15 s).
    ASSERT_GE(requested.size(), 3u);
    // The first request is codesign --verify with 300 s; spctl's request is 60 s.
    EXPECT_EQ(requested[0], (std::pair<std::string, double>{"codesign", 300}));
    const auto spctlRun =
        std::find_if(requested.begin(), requested.end(), [](auto& p) { return p.first == "spctl"; });
    ASSERT_NE(spctlRun, requested.end());
    EXPECT_EQ(spctlRun->second, 60);
}

// The size cases fit a difference strictly under one hundredth of the expected size: for 1000,
// 1009 passes (9 × 100 = 900 < 1000) while 1010 and 990 fail (10 × 100 is not under 1000). An
// expected size of 0 fails even for an empty file, and an empty hash string counts as a wrong hash
// rather than as no hash.
TEST_F(Verifier, SizeAndHashSteps) {
    const std::string digest = platform::sha256Hex(std::string(1000, 'z'));
    std::string upper = digest;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string wrong(64, '0');
    const Steps rest = {extracted, signatureValid, teamMatch, gatekeeperAccepted, bundleMatch, versionOK};
    // Appends the steps that follow when size and hash both pass.
    auto with = [&](Steps head) {
        head.insert(head.end(), rest.begin(), rest.end());
        return head;
    };

    struct Case {
        const char* name;
        std::size_t fileSize;
        std::optional<std::int64_t> size;
        std::optional<std::string> sha;
        Steps steps;
        std::optional<ErrorCode> code;
        std::string message;
    };
    // Note the abort message puts the received size first ("size mismatch 1010 vs 1000"), the
    // reverse of the step detail.
    const std::vector<Case> cases = {
        {"1009 of 1000 passes", 1009, 1000, std::nullopt,
         with({{"size", true, "expected 1000, got 1009"}, hashNone}), std::nullopt, ""},
        {"1010 of 1000 fails",
         1010,
         1000,
         std::nullopt,
         {{"size", false, "expected 1000, got 1010"}},
         ErrorCode::SRC_FEED_MALFORMED,
         "size mismatch 1010 vs 1000"},
        {"990 of 1000 fails",
         990,
         1000,
         std::nullopt,
         {{"size", false, "expected 1000, got 990"}},
         ErrorCode::SRC_FEED_MALFORMED,
         "size mismatch 990 vs 1000"},
        {"expected 0 fails",
         1000,
         0,
         std::nullopt,
         {{"size", false, "expected 0, got 1000"}},
         ErrorCode::SRC_FEED_MALFORMED,
         "size mismatch 1000 vs 0"},
        {"expected 0 fails even for an empty file",
         0,
         0,
         std::nullopt,
         {{"size", false, "expected 0, got 0"}},
         ErrorCode::SRC_FEED_MALFORMED,
         "size mismatch 0 vs 0"},
        {"upper-case hash matches", 1000, 1000, upper,
         with({{"size", true, "expected 1000, got 1000"}, {"sha256", true, "match"}}), std::nullopt, ""},
        {"wrong hash",
         1000,
         1000,
         wrong,
         {{"size", true, "expected 1000, got 1000"}, {"sha256", false, digest + " != " + wrong}},
         ErrorCode::SRC_HASH_MISMATCH,
         "sha256 mismatch"},
        {"empty hash is a wrong hash",
         1000,
         std::nullopt,
         std::string(),
         {sizeNone, {"sha256", false, digest + " != "}},
         ErrorCode::SRC_HASH_MISMATCH,
         "sha256 mismatch"},
        {"neither given", 1000, std::nullopt, std::nullopt, with({sizeNone, hashNone}), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rewrites the download to its own size before verifying.
        pelsupport::writeText(download, std::string(c.fileSize, 'z'));
        VerifyResult r = verify(c.size, c.sha);
        if (c.code)
            expectAborted(r, c.steps, *c.code, c.message);
        else
            expectPassed(r, c.steps);
    }
}

// With the download turned into a folder, the size step still records "no expected size", but
// reading it for the hash fails, so no sha256 step is recorded and the abort message names the
// path.
TEST_F(Verifier, UnreadableDownloadAbortsWithoutAHashStep) {
    fs::remove(download);
    fs::create_directories(download);
    VerifyResult r = verify(std::nullopt, std::string(64, 'a'));
    EXPECT_EQ(r.steps, (Steps{sizeNone}));
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.abortCode, ErrorCode::INT_UNEXPECTED);
    ASSERT_TRUE(r.abortMessage);
    EXPECT_EQ(r.abortMessage->rfind("sha256 read failed: ", 0), 0u) << *r.abortMessage;
    EXPECT_NE(r.abortMessage->find(download.string()), std::string::npos) << *r.abortMessage;

    // A missing download reads as size 0.
    fs::remove_all(download);
    // A download that no longer exists is measured as 0 bytes, so an expected 1000 fails the size
    // step.
    expectAborted(verify(1000), {{"size", false, "expected 1000, got 0"}}, ErrorCode::SRC_FEED_MALFORMED,
                  "size mismatch 0 vs 1000");
}

// The download's own two steps, run on every download before it is unpacked or installed: the same
// rules and texts, no tool run.
TEST_F(Verifier, DownloadOnlyVerificationRunsTheSizeAndHashStepsAlone) {
    // The tolerance is symmetric: expected 1009 against 1000 received passes (9 × 100 = 900 <
    // 1009), while expected 990 against 1000 fails.
    const std::string digest = platform::sha256Hex(std::string(1000, 'z'));
    const std::string wrong(64, '0');
    struct Case {
        const char* name;
        std::optional<std::int64_t> size;
        std::optional<std::string> sha;
        Steps steps;
        std::optional<ErrorCode> code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"neither given", std::nullopt, std::nullopt, {sizeNone, hashNone}, std::nullopt, ""},
        {"both match",
         1009,
         digest,
         {{"size", true, "expected 1009, got 1000"}, {"sha256", true, "match"}},
         std::nullopt,
         ""},
        {"wrong size",
         990,
         digest,
         {{"size", false, "expected 990, got 1000"}},
         ErrorCode::SRC_FEED_MALFORMED,
         "size mismatch 1000 vs 990"},
        {"wrong hash",
         std::nullopt,
         wrong,
         {sizeNone, {"sha256", false, digest + " != " + wrong}},
         ErrorCode::SRC_HASH_MISMATCH,
         "sha256 mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VerifyResult r =
            pelkit::Verifier::verifyDownload(Url::fromFilePath(download.string()), c.size, c.sha).result();
        EXPECT_EQ(r.steps, c.steps);
        EXPECT_EQ(r.aborted, c.code.has_value());
        EXPECT_EQ(r.abortCode, c.code);
        EXPECT_EQ(r.abortMessage, c.code ? std::optional<std::string>(c.message) : std::nullopt);
        EXPECT_FALSE(r.extractedApp);
    }
    // Checking the download alone runs neither codesign nor spctl.
    EXPECT_EQ(tools.callCount("codesign") + tools.callCount("spctl"), 0);

    fs::remove(download);
    fs::create_directories(download);
    const VerifyResult unreadable =
        pelkit::Verifier::verifyDownload(Url::fromFilePath(download.string()), std::nullopt, digest).result();
    EXPECT_EQ(unreadable.steps, (Steps{sizeNone}));
    EXPECT_EQ(unreadable.abortCode, ErrorCode::INT_UNEXPECTED);
    ASSERT_TRUE(unreadable.abortMessage);
    EXPECT_TRUE(unreadable.abortMessage->starts_with("sha256 read failed: ")) << *unreadable.abortMessage;
}

// A digest the caller already has (taken as the file was received) is compared as the file's own:
// the file is not read for it, so an unreadable one passes on a matching digest.
TEST_F(Verifier, AKnownDigestStandsForReadingTheFile) {
    // The digest is computed from the same 1000 'z' bytes SetUp writes.
    const std::string digest = platform::sha256Hex(std::string(1000, 'z'));
    const std::string other(64, 'b');
    std::string upper = digest;
    for (char& ch : upper)
        if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
    fs::remove(download);
    // Since the download is now a folder, a passing case shows the known digest was used in place
    // of reading the file.
    fs::create_directories(download); // reading it would fail
    const Url url = Url::fromFilePath(download.string());
    struct Case {
        const char* name;
        std::string known;
        std::string expected;
        bool passed;
    };
    const Case cases[] = {
        {"match", digest, digest, true},
        {"match ignoring case", digest, upper, true},
        {"mismatch", other, digest, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VerifyResult r =
            pelkit::Verifier::verifyDownload(url, std::nullopt, c.expected, c.known).result();
        if (c.passed) {
            EXPECT_EQ(r.steps, (Steps{sizeNone, {"sha256", true, "match"}}));
            EXPECT_FALSE(r.aborted);
        } else {
            // On a mismatch the known digest takes the place of the computed one on the left of
            // the detail.
            EXPECT_EQ(r.steps, (Steps{sizeNone, {"sha256", false, c.known + " != " + c.expected}}));
            EXPECT_EQ(r.abortCode, ErrorCode::SRC_HASH_MISMATCH);
        }
    }
    // The full verification takes it the same way, and still stops on a mismatch.
    expectAborted(pelkit::Verifier::verify(url, Url::fromFilePath(bundle.string()), std::nullopt, digest,
                                           installed, remote, overrides, nullptr, other),
                  {sizeNone, {"sha256", false, other + " != " + digest}}, ErrorCode::SRC_HASH_MISMATCH,
                  "sha256 mismatch");
}

// The bundle's steps take the download's check as it was answered: the file is not looked at
// again (here it has changed since), and a refused download runs no tool.
TEST_F(Verifier, BundleStepsGoOnFromTheDownloadCheck) {
    // The first check passes on the original file; the file is then rewritten to 7 bytes, and the
    // bundle steps still pass with the earlier size and hash records.
    const std::string digest = platform::sha256Hex(std::string(1000, 'z'));
    const Url url = Url::fromFilePath(download.string());
    const Url app = Url::fromFilePath(bundle.string());
    const Steps checked = {{"size", true, "expected 1000, got 1000"}, {"sha256", true, "match"}};
    const CheckedDownload passed = pelkit::Verifier::verifyDownload(url, 1000, digest);
    pelsupport::writeText(download, "changed");
    expectPassed(pelkit::Verifier::verify(passed, app, installed, remote, overrides),
                 {checked[0], checked[1], extracted, signatureValid, teamMatch, gatekeeperAccepted,
                  bundleMatch, versionOK});

    tools.clearCalls();
    // The fresh check sees the 7-byte file and fails the size step, so the bundle steps return its
    // result unchanged.
    const CheckedDownload refused = pelkit::Verifier::verifyDownload(url, 1000, digest);
    ASSERT_TRUE(refused.aborted());
    expectAborted(pelkit::Verifier::verify(refused, app, installed, remote, overrides),
                  refused.result().steps, ErrorCode::SRC_FEED_MALFORMED, "size mismatch 7 vs 1000");
    EXPECT_EQ(tools.callCount("codesign") + tools.callCount("spctl"), 0);
}

// Whether the bundle's steps take `Check` as the proof that the download was checked.
template <class Check>
concept GoesOnToTheBundle = requires(Check check, const Url& app, const InstalledApp& installed,
                                     const RemoteVersion& remote, const std::optional<OverrideEntry>& entry) {
    // Satisfied only if verify can be called with the proof moved in along with the bundle
    // arguments.
    pelkit::Verifier::verify(std::move(check), app, installed, remote, entry);
};

// The bundle's steps go on only from what the download check answered. A result made any other way
// (nothing checked, a size or a hash step alone, a failed hash not aborted) is no proof: it cannot
// be made into one, nor handed to the bundle's steps, and a check's answer cannot be changed.
static_assert(GoesOnToTheBundle<CheckedDownload>);
// A bare VerifyResult, however it was filled in, is not accepted as a proof.
static_assert(!GoesOnToTheBundle<VerifyResult>);
// A CheckedDownload can be had only from verifyDownload, not built empty or converted from a
// result.
static_assert(!std::is_default_constructible_v<CheckedDownload>);
static_assert(!std::is_constructible_v<CheckedDownload, VerifyResult>);
// result() gives back something a VerifyResult cannot be assigned to, so a check's answer cannot
// be overwritten.
static_assert(
    !std::is_assignable_v<decltype((std::declval<const CheckedDownload&>().result())), VerifyResult>);

// A check that did not pass is answered as it is, whichever step stopped it, and no tool runs on
// the bundle.
TEST_F(Verifier, BundleStepsNeedAPassedDownloadCheck) {
    // Each case's check is aborted, and the bundle steps must return that same step list, code and
    // message with no tool run.
    const std::string digest = platform::sha256Hex(std::string(1000, 'z'));
    const Url url = Url::fromFilePath(download.string());
    const Url app = Url::fromFilePath(bundle.string());
    struct Case {
        const char* name;
        std::optional<std::int64_t> size;
        std::string sha;
        bool unreadable;
        Steps steps;
        ErrorCode code;
    };
    const std::vector<Case> cases = {
        {"size refused",
         990,
         digest,
         false,
         {{"size", false, "expected 990, got 1000"}},
         ErrorCode::SRC_FEED_MALFORMED},
        {"hash refused",
         std::nullopt,
         std::string(64, '0'),
         false,
         {sizeNone, {"sha256", false, digest + " != " + std::string(64, '0')}},
         ErrorCode::SRC_HASH_MISMATCH},
        {"size alone, the hash unreadable",
         std::nullopt,
         digest,
         true,
         {sizeNone},
         ErrorCode::INT_UNEXPECTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tools.clearCalls();
        // Turning the download into a folder makes the hash read fail after the size step.
        if (c.unreadable) {
            fs::remove(download);
            fs::create_directories(download);
        }
        const CheckedDownload checked = pelkit::Verifier::verifyDownload(url, c.size, c.sha);
        ASSERT_TRUE(checked.aborted());
        EXPECT_EQ(checked.result().steps, c.steps);
        EXPECT_EQ(checked.result().abortCode, c.code);
        ASSERT_TRUE(checked.result().abortMessage);
        expectAborted(pelkit::Verifier::verify(checked, app, installed, remote, overrides), c.steps, c.code,
                      *checked.result().abortMessage);
        EXPECT_EQ(tools.callCount("codesign") + tools.callCount("spctl"), 0);
    }
}

TEST_F(Verifier, RejectedSignatureStopsBeforeTheTeamID) {
    // The rejection text is wrapped in blank lines and whitespace; the step detail keeps only the
    // trimmed line.
    pelsupport::markSignatureRejected(bundle, "\n  " + bundle.string() +
                                                  ": a sealed resource is missing or invalid\n\t\n");
    expectAborted(verify(),
                  {sizeNone,
                   hashNone,
                   extracted,
                   {"signature", false, bundle.string() + ": a sealed resource is missing or invalid"}},
                  ErrorCode::SEC_SIGNATURE_INVALID, "codesign --verify failed");
    // A rejected signature stops before any codesign -dv Team ID read or spctl run.
    for (const auto& c : tools.calls("codesign"))
        EXPECT_EQ(std::find(c.args.begin(), c.args.end(), "-dv"), c.args.end()) << "no Team ID read";
    EXPECT_EQ(tools.callCount("spctl"), 0);
}

TEST_F(Verifier, MissingCodesignAbortsWithoutASignatureStep) {
    // With codesign gone there is nothing to record as a signature step, so the run aborts as an
    // internal error right after extraction.
    fakes.removeCodesign();
    expectAborted(verify(), {sizeNone, hashNone, extracted}, ErrorCode::INT_UNEXPECTED, "codesign not found");
}

TEST_F(Verifier, CodesignTimingOutAbortsWithoutASignatureStep) {
    FakeTools slowTools;
    FakeBundleTools slow{slowTools};
    pelsupport::addCodesignVerify(slow, {.delaySeconds = 5});
    // The codesign timeout is shortened so the 5-second delay expires, yet the message names the
    // requested 300 s.
    pelkit::testing::ScopedToolTimeout fast(pelsupport::shortTimeOutFor("codesign", 0.2));
    VerifyResult r = verify();
    EXPECT_EQ(r.steps, (Steps{sizeNone, hashNone, extracted}));
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.abortCode, ErrorCode::SEC_SIGNATURE_INVALID);
    ASSERT_TRUE(r.abortMessage);
    EXPECT_EQ(r.abortMessage->rfind("codesign --verify error: ", 0), 0u) << *r.abortMessage;
    EXPECT_NE(r.abortMessage->find("timeout after 300s"), std::string::npos) << *r.abortMessage;
}

// The cases show an override's Team ID replacing the installed one even when the installed copy is
// unsigned, an ad hoc bundle comparing as "none", comparison being case-sensitive, and an empty
// override accepting an ad hoc bundle with the detail "match ".
TEST_F(Verifier, TeamIDRules) {
    struct Case {
        const char* name;
        std::optional<std::string> installedTeam;
        std::optional<std::string> overrideTeam;
        std::optional<std::string> downloadedTeam; // nullopt: ad hoc ("not set")
        VerifyStep step;
    };
    const std::vector<Case> cases = {
        {"installed copy unsigned",
         std::nullopt,
         std::nullopt,
         "OTHER00001",
         {"teamID", true, "installed app unsigned; no comparison"}},
        {"installed and downloaded agree", "ABCDE12345", std::nullopt, "ABCDE12345", teamMatch},
        {"the override decides over the installed one",
         "ABCDE12345",
         "TEAM000002",
         "ABCDE12345",
         {"teamID", false, "installed=TEAM000002 downloaded=ABCDE12345"}},
        {"the override's Team ID is carried",
         "ABCDE12345",
         "TEAM000002",
         "TEAM000002",
         {"teamID", true, "match TEAM000002"}},
        {"an override applies to an unsigned installed copy",
         std::nullopt,
         "TEAM000002",
         "OTHER00001",
         {"teamID", false, "installed=TEAM000002 downloaded=OTHER00001"}},
        {"ad hoc against an expected one",
         "ABCDE12345",
         std::nullopt,
         std::nullopt,
         {"teamID", false, "installed=ABCDE12345 downloaded=none"}},
        {"case matters",
         "ABCDE12345",
         std::nullopt,
         "abcde12345",
         {"teamID", false, "installed=ABCDE12345 downloaded=abcde12345"}},
        {"an empty override accepts an ad hoc bundle",
         "ABCDE12345",
         "",
         std::nullopt,
         {"teamID", true, "match "}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bundle = build(BundleBuilder("T" + std::to_string(++n) + ".app")
                           .bundleID("com.example.app")
                           .shortVersion("2.0")
                           .buildVersion("300"));
        // Sets what the Team ID read reports for this bundle's path; nullopt stands for an ad hoc
        // signature.
        fakes.teamID(bundle.string(), c.downloadedTeam);
        installed.teamID = c.installedTeam;
        // Cleared each round so an override from an earlier case does not carry over.
        overrides.reset();
        if (c.overrideTeam) overrides = teamOverride(c.overrideTeam);
        VerifyResult r = verify();
        if (c.step.passed) {
            expectPassed(r, {sizeNone, hashNone, extracted, signatureValid, c.step, gatekeeperAccepted,
                             bundleMatch, versionOK});
        } else {
            expectAborted(r, {sizeNone, hashNone, extracted, signatureValid, c.step},
                          ErrorCode::SEC_TEAMID_MISMATCH, "team ID mismatch");
        }
    }
}

TEST_F(Verifier, TeamIDReadFailureComparesAsNone) {
    // Only the 15 s Team ID read is delayed and shortened; its timeout yields no Team ID, which
    // compares as none against the installed ABCDE12345.
    fakes.codesignDisplay(bundle.string(), slowReply(5));
    pelkit::testing::ScopedToolTimeout fastDisplay(
        [](const std::string&, double seconds) { return seconds == 15 ? 0.2 : seconds; });
    expectAborted(verify(),
                  {sizeNone,
                   hashNone,
                   extracted,
                   signatureValid,
                   {"teamID", false, "installed=ABCDE12345 downloaded=none"}},
                  ErrorCode::SEC_TEAMID_MISMATCH, "team ID mismatch");
}

TEST_F(Verifier, GatekeeperIsRecordedOnly) {
    // A refused assessment is recorded as a failed gatekeeper step, yet the run passes.
    pelsupport::installFakeSpctl(tools, /*accepted=*/false);
    expectPassed(verify(), {sizeNone,
                            hashNone,
                            extracted,
                            signatureValid,
                            teamMatch,
                            {"gatekeeper", false, "not notarized"},
                            bundleMatch,
                            versionOK});

    // Without spctl, and below when spctl times out at its shortened 60 s, no gatekeeper step is
    // recorded at all and the run still passes.
    tools.remove("spctl");
    expectPassed(verify(),
                 {sizeNone, hashNone, extracted, signatureValid, teamMatch, bundleMatch, versionOK});

    pelsupport::installFakeSpctl(tools, true, /*delaySeconds=*/5);
    pelkit::testing::ScopedToolTimeout fastSpctl(
        [](const std::string&, double seconds) { return seconds == 60 ? 0.2 : seconds; });
    expectPassed(verify(),
                 {sizeNone, hashNone, extracted, signatureValid, teamMatch, bundleMatch, versionOK});
}

// previousIDs must name the installed identifier: listing it lets the changed bundle through,
// while a list holding only the downloaded identifier and an upper-case form of the installed one
// is refused.
TEST_F(Verifier, BundleIdentifierRule) {
    bundle = build(
        BundleBuilder("Other.app").bundleID("com.example.other").shortVersion("2.0").buildVersion("300"));
    const Steps head = {sizeNone, hashNone, extracted, signatureValid, teamMatch, gatekeeperAccepted};
    auto plus = [&](Steps tail) {
        Steps s = head;
        s.insert(s.end(), tail.begin(), tail.end());
        return s;
    };
    const VerifyStep changed{"bundleID", false, "installed=com.example.app downloaded=com.example.other"};

    expectAborted(verify(), plus({changed}), ErrorCode::SEC_BUNDLEID_CHANGED, "bundle ID changed");

    overrides = previousIDs({"com.example.app"});
    expectPassed(verify(), plus({{"bundleID", true, "match com.example.other"}, versionOK}));

    // The list must name the installed identifier, not the downloaded one.
    overrides = previousIDs({"com.example.other", "COM.EXAMPLE.APP"});
    expectAborted(verify(), plus({changed}), ErrorCode::SEC_BUNDLEID_CHANGED, "bundle ID changed");
}

TEST_F(Verifier, UnreadableDownloadedBundleIsRefused) {
    using pelsupport::bytesText;
    PlistValue::Array array;
    array.emplace_back(std::string("not a dictionary"));
    // Each shape leaves the downloaded identifier unreadable in a different way.
    const std::vector<std::pair<const char*, BundleBuilder>> shapes = {
        {"no Info.plist", BundleBuilder("A.app").withoutInfoPlist()},
        {"not a dictionary",
         BundleBuilder("B.app").rawInfoPlist(platform::PlistValue(PlistValue::Storage{array}).toXml())},
        {"no CFBundleIdentifier", BundleBuilder("C.app").remove("CFBundleIdentifier")},
        {"not a property list", BundleBuilder("D.app").rawInfoPlist("this is not a plist")},
        // The property-list library would abort the process on these.
        {"a NUL in a text",
         BundleBuilder("E.app").rawInfoPlist(pelsupport::binaryTextDictionary(
             {{bytesText("CFBundleIdentifier"), bytesText("com.example.app")},
              {bytesText("NSHumanReadableCopyright"), pelsupport::utf16Text({u"a\0b", 3})}}))},
        {"a NUL in a key", BundleBuilder("F.app").rawInfoPlist(pelsupport::binaryTextDictionary(
                               {{bytesText("CFBundleIdentifier"), bytesText("com.example.app")},
                                {bytesText({"NS\0Key", 6}), bytesText("x")}}))},
    };
    const Steps head = {sizeNone,
                        hashNone,
                        extracted,
                        signatureValid,
                        teamMatch,
                        gatekeeperAccepted,
                        {"bundleID", false, "installed=com.example.app downloaded=unreadable"}};
    for (const auto& [name, shape] : shapes) {
        SCOPED_TRACE(name);
        bundle = build(shape);
        // Even an override that would accept any identifier does not accept an unreadable one.
        overrides = previousIDs({"com.example.app"});
        expectAborted(verify(), head, ErrorCode::SEC_BUNDLEID_CHANGED, "bundle ID changed");
    }
}

// An advertised version may carry a build after a comma; the cases show a lower downloaded build,
// or a missing one, failing against a numeric advertised build, a non-numeric advertised build
// being accepted, a higher short version passing whatever its build, and a missing short version
// leaving out the versionSanity step entirely.
TEST_F(Verifier, VersionSanity) {
    struct Case {
        const char* name;
        std::optional<std::string> shortVersion;
        std::optional<std::string> build;
        std::string advertised;
        std::optional<VerifyStep> step;
        std::string message; // empty: passes
    };
    const std::vector<Case> cases = {
        {"same version", "2.0", std::nullopt, "2.0",
         VerifyStep{"versionSanity", true, "downloaded=2.0 advertised=2.0"}, ""},
        {"newer than advertised", "2.1", "1", "2.0",
         VerifyStep{"versionSanity", true, "downloaded=2.1 (build 1) advertised=2.0"}, ""},
        {"older build", "2.0", "299", "2.0,300",
         VerifyStep{"versionSanity", false, "downloaded=2.0 (build 299) advertised=2.0,300"},
         "downloaded 2.0 (build 299) < advertised 2.0,300"},
        {"no build against a build", "2.0", std::nullopt, "2.0,300",
         VerifyStep{"versionSanity", false, "downloaded=2.0 advertised=2.0,300"},
         "downloaded 2.0 < advertised 2.0,300"},
        {"hash-like advertised build", "2.0", "299", "2.0,abcdef12345",
         VerifyStep{"versionSanity", true, "downloaded=2.0 (build 299) advertised=2.0,abcdef12345"}, ""},
        {"older short version", "1.9", "999", "2.0",
         VerifyStep{"versionSanity", false, "downloaded=1.9 (build 999) advertised=2.0"},
         "downloaded 1.9 (build 999) < advertised 2.0"},
        {"no short version", std::nullopt, "5", "2.0", std::nullopt, ""},
    };
    const Steps head = {sizeNone,  hashNone,           extracted,  signatureValid,
                        teamMatch, gatekeeperAccepted, bundleMatch};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BundleBuilder b("V" + std::to_string(++n) + ".app");
        b.bundleID("com.example.app");
        if (c.shortVersion)
            b.shortVersion(*c.shortVersion);
        else
            b.remove("CFBundleShortVersionString");
        if (c.build)
            b.buildVersion(*c.build);
        else
            b.remove("CFBundleVersion");
        bundle = build(b);
        remote.version = c.advertised;
        Steps steps = head;
        // A case without a step expects the list to end after the bundle identifier.
        if (c.step) steps.push_back(*c.step);
        if (c.message.empty())
            expectPassed(verify(), steps);
        else
            expectAborted(verify(), steps, ErrorCode::SRC_VERSION_REGRESSION, c.message);
    }
}

} // namespace
} // namespace pelkit

// The downloader stops a transfer past this size, so it must be the largest the size step takes.
TEST(VerifierSizes, IsTheLargestSizeTheVerifierStillTakes) {
    // The pairs agree with a difference strictly under one hundredth of the expected size: 2^40
    // allows 10995116277 more bytes, 101 allows one, and 100 allows none; 0 and negative sizes
    // give 0, and the maximum stays at the maximum.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
        {1000, 1009}, {1125, 1136}, {100, 100},
        {101, 102},   {1, 1},       {0, 0},
        {-5, 0},      {kMax, kMax}, {std::int64_t{1} << 40, (std::int64_t{1} << 40) + 10995116277},
    };
    for (const auto& [expected, most] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(pelkit::Verifier::largestMatchingSize(expected), most);
        // Only positive expected sizes are checked for a match, consistent with an expected 0
        // never matching in the size step.
        if (expected >= 1) {
            EXPECT_TRUE(pelkit::Verifier::sizeMatches(most, expected));
            // At the maximum, adding one would overflow, so the byte past the limit is tested only
            // below it.
            if (most < kMax) {
                EXPECT_FALSE(pelkit::Verifier::sizeMatches(most + 1, expected));
            }
        }
    }
}
