/*
 * Tests the Homebrew install path against a fake brew found through PATH. A cask token must pass
 * the token check before any progress line is sent or brew is run. Brew is then run once as
 * install --cask <token> --force, and the time-out asked for is recorded. A success message
 * carries a trimmed, length-capped tail of standard output. A failure throws INT_UNEXPECTED with
 * the trimmed tail of standard error.
 */
#include "PelKit/Update/Install/Installer.hpp"

#include "PelKit/Core/Proc.hpp"
#include "PelKit/Update/Install/ScriptQuoting.hpp"
#include "Support/ArchiveBuilder.hpp"
#include "Support/FakeDiskTools.hpp"
#include "Support/FakeInstallTools.hpp"
#include "Support/FakeTools.hpp"
#include "Support/PelErrorAssertions.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <system_error>

using namespace pelkit;
using pelsupport::FakeReply;
using pelsupport::FakeTools;
using pelsupport::PkgInstallAction;
using pelsupport::PkgStandIn;
using pelsupport::PkgutilReply;
using pelsupport::TempDir;
namespace fs = std::filesystem;

using pelsupport::TimeoutRecorder;

namespace {

using pelsupport::expectError;
using pelsupport::pelErrorOf;

// Builds long outputs from a piece laid end to end, e.g. repeat("a", 3) is "aaa".
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

TEST(InstallViaBrew, RunsBrewOnceWithTheTokenAsOneArgument) {
    FakeTools tools;
    pelsupport::installFakeBrew(tools, FakeReply().withOut("==> Installing Cask example\nall good\n"));
    TimeoutRecorder recorder;
    std::vector<std::string> progress;
    // These tokens use '@', '+', '_', '.' and a leading digit, and each must reach brew as a
    // single argument.
    for (std::string token : {"example", "font-fira-code@3.1+beta_x.y", "0ad"}) {
        progress.clear();
        InstallResult r =
            Installer::installViaBrew(token, [&](const std::string& line) { progress.push_back(line); });
        EXPECT_TRUE(r.success());
        EXPECT_EQ(r.message(),
                  "brew install --cask " + token + " ok — ==> Installing Cask example\nall good");
        EXPECT_EQ(r.backupURL(), std::nullopt);
        EXPECT_EQ(r.error(), std::nullopt);
        EXPECT_EQ(progress, (std::vector<std::string>{"brew install --cask " + token + " --force"}));
        EXPECT_EQ(tools.calls("brew").back().args,
                  (std::vector<std::string>{"install", "--cask", token, "--force"}));
    }
    // Brew's time-out is asked for as 900 seconds.
    EXPECT_EQ(recorder.requested("brew"), 900);
    EXPECT_EQ(Installer::brewPath(), tools.path("brew"));
    // Without a callback it runs all the same.
    EXPECT_EQ(Installer::installViaBrew("example").message(),
              "brew install --cask example ok — ==> Installing Cask example\nall good");
}

// The rejected tokens include a leading dash, an empty token, upper case, a space, a slash,
// non-ASCII text, shell syntax, an embedded NUL and a line feed. Each is refused with
// UNS_ARCHIVE_FORMAT before the progress callback or brew is reached. isUsableCaskToken must agree
// with the refusal.
TEST(InstallViaBrew, OnlyTokensOfTheCataloguesFormReachBrew) {
    FakeTools tools;
    pelsupport::installFakeBrew(tools);
    int progressCalls = 0;
    for (const std::string& token :
         std::vector<std::string>{"-v", "--debug", "-", "", "Example", "my cask", "a/b", "caf\u00e9", "x;y",
                                  "my \"odd\" 'cask' $(touch x) `y`", std::string("a\0b", 3), "a\nb"}) {
        SCOPED_TRACE(token);
        expectError(pelErrorOf([&] {
                        Installer::installViaBrew(token, [&](const std::string&) { ++progressCalls; });
                    }),
                    ErrorCode::UNS_ARCHIVE_FORMAT, std::nullopt, "unusable cask token");
        EXPECT_FALSE(Installer::isUsableCaskToken(token));
    }
    EXPECT_EQ(tools.callCount("brew"), 0);
    EXPECT_EQ(progressCalls, 0);
}

// Lengths are counted in user-perceived characters, not bytes or code points. In the emoji case
// the output is "B", then 100 thumbs, then 100 flags. The tail of 200 drops the "B", and the cut
// to 120 keeps 100 thumbs and 20 flags. Each thumb with its skin tone, and each flag pair, counts
// as one character.
TEST(InstallViaBrew, TheSuccessMessageKeepsAShortTrimmedTailOfTheOutput) {
    const std::string accent = "e\u0301";
    const std::string thumb = "\U0001F44D\U0001F3FD";
    const std::string flag = "\U0001F1EB\U0001F1F7";
    struct Case {
        std::string name;
        std::string out;
        std::string kept;
    };
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"only white space", " \n\t\n", ""},
        // Tail first, then trim, then cut: trimming first would keep 120 letters.
        {"letters then line feeds", repeat("a", 300) + repeat("\n", 100), repeat("a", 100)},
        {"long line", "X" + repeat("b", 119) + repeat("c", 81), repeat("b", 119) + "c"},
        {"combining sequences", "A" + repeat(accent, 200), repeat(accent, 120)},
        {"emoji", "B" + repeat(thumb, 100) + repeat(flag, 100), repeat(thumb, 100) + repeat(flag, 20)},
    };
    for (const auto& c : cases) {
        FakeTools tools;
        pelsupport::installFakeBrew(tools, FakeReply().withOut(c.out));
        EXPECT_EQ(Installer::installViaBrew("example").message(),
                  "brew install --cask example ok — " + c.kept)
            << c.name;
    }
}

// Any non-zero exit or ending by a signal is a failure. Standard output never enters the message,
// so an empty standard error leaves only the prefix.
TEST(InstallViaBrew, FailuresCarryTheTrimmedTailOfStandardError) {
    struct Case {
        std::string name;
        FakeReply reply;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"plain", FakeReply().withStatus(1).withErr("  Error: Cask 'example' is unavailable.\n"),
         "brew install failed: Error: Cask 'example' is unavailable."},
        {"empty standard error", FakeReply().withStatus(1).withOut("lots of output\n"),
         "brew install failed: "},
        {"long standard error", FakeReply().withStatus(2).withErr(repeat("b", 100) + repeat("a", 399) + "\n"),
         "brew install failed: " + repeat("a", 399)},
        {"ended by a signal", FakeReply().endedBySignal(9).withErr("Killed\n"),
         "brew install failed: Killed"},
    };
    for (const auto& c : cases) {
        FakeTools tools;
        pelsupport::installFakeBrew(tools, c.reply);
        SCOPED_TRACE(c.name);
        expectError(pelErrorOf([] { Installer::installViaBrew("example"); }), ErrorCode::INT_UNEXPECTED,
                    std::nullopt, c.message);
    }
}

TEST(InstallViaBrew, MissingBrewOrOneThatHangs) {
    FakeTools tools;
    int progressCalls = 0;
    auto countProgress = [&](const std::string&) { ++progressCalls; };
    // With no brew on PATH the error names where to get it, and no progress line is sent.
    EXPECT_EQ(Installer::brewPath(), std::nullopt);
    expectError(pelErrorOf([&] { Installer::installViaBrew("example", countProgress); }),
                ErrorCode::INT_UNEXPECTED, std::nullopt, "brew not in PATH — install from https://brew.sh");
    EXPECT_EQ(progressCalls, 0);

    pelsupport::installFakeBrew(tools, FakeReply().withDelay(5));
    // The run is really cut short after 0.2 s, yet the message still reports the 900 s that were
    // asked for. The progress line has already been sent once by then.
    pelkit::testing::ScopedToolTimeout fast(pelsupport::shortTimeOutFor("brew", 0.2));
    expectError(pelErrorOf([&] { Installer::installViaBrew("example", countProgress); }),
                ErrorCode::INT_UNEXPECTED, std::nullopt, tools.path("brew") + " timeout after 900s");
    EXPECT_EQ(progressCalls, 1);
}

} // namespace
