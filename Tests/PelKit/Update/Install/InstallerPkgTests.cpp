#include "PelKit/Update/Install/Installer.hpp"

#include "PelKit/Core/Proc.hpp"
#include "PelKit/Update/Install/InstallerInternal.hpp"
#include "PelKit/Update/Install/ScriptQuoting.hpp"
#include "Support/ArchiveBuilder.hpp"
#include "Support/FakeDiskTools.hpp"
#include "Support/FakeInstallTools.hpp"
#include "Support/FakeTools.hpp"
#include "Support/PelErrorAssertions.hpp"
#include "Support/SpaceQueries.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <system_error>

using namespace pelkit;
using pelsupport::FakeReply;
using pelsupport::FakeTools;
using pelsupport::fileUrl;
using pelsupport::PkgInstallAction;
using pelsupport::PkgStandIn;
using pelsupport::PkgutilReply;
using pelsupport::TempDir;
namespace fs = std::filesystem;

using pelsupport::TimeoutRecorder;

namespace {

using Info = Installer::PkgSignatureInfo;

using pelsupport::expectError;
using pelsupport::pelErrorOf;

// A pkgutil answer whose chain names the expected team but whose exit status is 1; the tests
// expect such a package to count as unsigned, so the exit status outweighs the text.
PkgutilReply exitOneSayingSigned() {
    PkgutilReply r = pelsupport::pkgutilNumberedChain("Example Ltd", "ABCDE12345");
    r.status = 1;
    return r;
}

// Each test gets a fresh TempDir and FakeTools; tests that need other tool behaviour reinstall or
// remove a tool on this same FakeTools, and the call records build up until clearCalls.
class InstallerPkg : public ::testing::Test {
protected:
    InstallerPkg() {
        pelsupport::installFakePkgutil(tools);
        pelsupport::installFakeInstaller(tools);
        pelsupport::installFakeDitto(tools);
        pelsupport::installDecodingOsascript(tools);
    }

    fs::path pkg(const PkgStandIn& standIn, const std::string& name = "Example.pkg") {
        return pelsupport::buildPkg(standIn, dir / name);
    }

    // Room for the root copy whatever /tmp holds now (InstallerPkgRootCopyTests.cpp tests that
    // room).
    InstallResult install(const fs::path& package, std::optional<std::string> expectedTeamID,
                          bool dryRun = false) {
        // Every folder reports 1 << 40 bytes free, so the space check for the root copy never
        // refuses in these tests.
        return Installer::installPkg(pelsupport::packageTarget(), fileUrl(package), expectedTeamID,
                                     InstallOptions(dryRun), nullptr,
                                     pelsupport::volumeWith(pelsupport::freeOf(std::int64_t{1} << 40)));
    }

    // The last install ran the installer on a copy of `package` that the script made as root under
    // /tmp, judged again there and removed afterwards.
    void expectInstalledFromRootCopy(const fs::path& package) {
        // Only the last installer call is examined, since some tests install more than once on the
        // same FakeTools.
        const auto installs = tools.calls("installer");
        ASSERT_FALSE(installs.empty());
        const auto& args = installs.back().args;
        // installer must run as "-pkg <copy> -target /", so exactly four arguments, with the
        // copy's path second.
        ASSERT_EQ(args.size(), 4u);
        const fs::path copy = args[1];
        EXPECT_EQ(args, (std::vector<std::string>{"-pkg", copy.string(), "-target", "/"}));
        // The copy keeps the package's file name inside a new folder under /tmp whose name starts
        // with pel-pkg., and that folder must be gone once installPkg returns.
        EXPECT_EQ(copy.filename(), package.filename());
        EXPECT_TRUE(copy.parent_path().string().starts_with("/tmp/pel-pkg.")) << copy;
        EXPECT_FALSE(fs::exists(copy.parent_path())) << copy;
        const auto copies = tools.calls("ditto");
        ASSERT_FALSE(copies.empty());
        // ditto copies from the path the caller gave, not from a link's target, to the exact path
        // installer then read.
        EXPECT_EQ(copies.back().args, (std::vector<std::string>{package.string(), copy.string()}));
        const auto checks = tools.calls("pkgutil");
        // At least two pkgutil runs: the second-last on the caller's package, the last on root's
        // copy with only --check-signature and the copy's path.
        ASSERT_GE(checks.size(), 2u);
        EXPECT_EQ(checks[checks.size() - 2].args.back(), package.string());
        EXPECT_EQ(checks.back().args, (std::vector<std::string>{"--check-signature", copy.string()}));
    }

    TempDir dir;
    FakeTools tools;
};

} // namespace

// ---- Reading the signature ----

TEST_F(InstallerPkg, InspectionReadsTheFirstCertificateLine) {
    struct Case {
        std::string name;
        PkgutilReply reply;
        Info expected;
    };
    auto line = pelsupport::pkgutilCertificateLine;
    // The Team ID comes from the last parenthesised pair, and the developer is the trimmed text
    // before it. For example, "Example (UK) Ltd (ABCDE12345)" gives developer "Example (UK) Ltd"
    // and team ABCDE12345. A pair closed before it opens yields neither field, and empty
    // parentheses yield only the developer. Without a status line the fields are still read but
    // isSigned stays false. A NUL anywhere in the answer discards the whole answer.
    const std::vector<Case> cases = {
        {"numbered chain",
         pelsupport::pkgutilNumberedChain("Example Ltd", "ABCDE12345"),
         {true, "ABCDE12345", "Example Ltd"}},
        {"bare line after tabs",
         line("\t\tDeveloper ID Installer: Example Ltd (ABCDE12345)"),
         {true, "ABCDE12345", "Example Ltd"}},
        {"two-digit number",
         line("   12. Developer ID Installer:   Example Ltd  (ABCDE12345) \t"),
         {true, "ABCDE12345", "Example Ltd"}},
        {"parentheses in the name",
         line("    1. Developer ID Installer: Example (UK) Ltd (ABCDE12345)"),
         {true, "ABCDE12345", "Example (UK) Ltd"}},
        {"close before open", line("Developer ID Installer: Example Ltd )ABCDE12345("), {true, {}, {}}},
        {"empty parentheses", line("Developer ID Installer: Example Ltd ()"), {true, {}, "Example Ltd"}},
        {"empty developer", line("Developer ID Installer:(ABCDE12345)"), {true, "ABCDE12345", ""}},
        {"no parentheses", line("Developer ID Installer: Example Ltd"), {true, {}, {}}},
        // Not the certificate line: no blank after the number's dot, a letter for a number.
        {"number without blank", line("1.Developer ID Installer: Example Ltd (ABCDE12345)"), {true, {}, {}}},
        {"letter for a number", line("a. Developer ID Installer: Example Ltd (ABCDE12345)"), {true, {}, {}}},
        {"exit 1 saying signed", exitOneSayingSigned(), {false, {}, {}}},
        {"signed without certificate line", pelsupport::pkgutilSignedWithoutCertificate(), {true, {}, {}}},
        {"no signature", pelsupport::pkgutilNoSignature(), {false, {}, {}}},
        // Not to be compared where the script checks it again as root.
        {"NUL in the answer",
         {"custom", 0,
          "   Status: signed by a developer certificate issued by Apple for distribution\n" +
              std::string(1, '\0') + "    1. Developer ID Installer: Example Ltd (ABCDE12345)\n",
          ""},
         {false, {}, {}}},
        {"no status line",
         {"custom", 0, "Developer ID Installer: Example Ltd (ABCDE12345)\n", ""},
         {false, "ABCDE12345", "Example Ltd"}},
    };
    // Every case uses the default name, so Example.pkg is rebuilt in place each time.
    for (const auto& c : cases) {
        auto package = pkg(PkgStandIn().withPkgutil(c.reply));
        Info info = Installer::inspectPkg(fileUrl(package));
        EXPECT_EQ(info.isSigned, c.expected.isSigned) << c.name;
        EXPECT_EQ(info.teamID, c.expected.teamID) << c.name;
        EXPECT_EQ(info.developer, c.expected.developer) << c.name;
    }
    // inspectPkg runs pkgutil once per call, passing only --check-signature and the package path.
    auto calls = tools.calls("pkgutil");
    ASSERT_EQ(calls.size(), cases.size());
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--check-signature", (dir / "Example.pkg").string()}));
}

TEST_F(InstallerPkg, OnlyTheFirstCertificateLineCounts) {
    // The first certificate line is malformed; the well-formed fourth line below is not used in
    // its place.
    PkgutilReply reply = pelsupport::pkgutilCertificateLine("    1. Developer ID Installer: First )x(");
    reply.out += "    4. Developer ID Installer: Second (SECOND1234)\n";
    Info info = Installer::inspectPkg(fileUrl(pkg(PkgStandIn().withPkgutil(reply))));
    // The fields stay empty while the package still counts as signed, since the status line is
    // unaffected.
    EXPECT_TRUE(info.isSigned);
    EXPECT_EQ(info.teamID, std::nullopt);
    EXPECT_EQ(info.developer, std::nullopt);
}

// pkgutil begins its answer by echoing the package's file name, which comes from the archive the
// package was in: a name holding a line break could pass for a certificate or a status line.
TEST_F(InstallerPkg, APathHoldingAControlCharacterIsRefusedBeforePkgutilRuns) {
    // A certificate line of another team and a trusted status line, to be smuggled into file
    // names.
    const std::string victimLine = "    1. Developer ID Installer: Victim Ltd (VICTIM1234)";
    const std::string trustedLine =
        "   Status: signed by a developer certificate issued by Apple for distribution";
    struct Case {
        std::string name;
        std::string fileName;
        PkgutilReply reply;
    };
    // Line feed, carriage return, tab, DEL and the C1 character U+0085 are each refused. The
    // replies are never read, because pkgutil must not run at all.
    const std::vector<Case> cases = {
        {"another team naming the victim's certificate", "Other\n" + victimLine + "\n.pkg",
         pelsupport::pkgutilNumberedChain("Other Ltd", "OTHER12345")},
        {"an untrusted package naming a trusted status", "Other\n" + trustedLine + "\n.pkg",
         pelsupport::pkgutilStatus("signed by untrusted certificate")},
        {"carriage return", "Other\rx.pkg", pelsupport::pkgutilNumberedChain("Example Ltd", "ABCDE12345")},
        {"tab", "Other\tx.pkg", pelsupport::pkgutilNumberedChain("Example Ltd", "ABCDE12345")},
        {"DEL", "Other\x7f.pkg", pelsupport::pkgutilNumberedChain("Example Ltd", "ABCDE12345")},
        {"next line (U+0085)", "Other\u0085.pkg",
         pelsupport::pkgutilNumberedChain("Example Ltd", "ABCDE12345")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto package = pkg(PkgStandIn().withPkgutil(c.reply), c.fileName);
        // inspectPkg does not throw here; it reports the package as unsigned with no team and no
        // developer.
        EXPECT_EQ(Installer::inspectPkg(fileUrl(package)), (Info{false, {}, {}}));
        // Both dry runs and real installs fail with the same code and message.
        for (bool dryRun : {true, false}) {
            expectError(pelErrorOf([&] { install(package, "VICTIM1234", dryRun); }),
                        ErrorCode::SEC_SIGNATURE_INVALID, "com.example.foo",
                        "control character in the pkg path");
        }
    }
    // A folder above the package counts as well: it came out of the same archive.
    auto nested = pkg(PkgStandIn(), "Other\n" + victimLine + "\n/Example.pkg");
    // The package's own name is plain here; only its parent folder holds the line breaks.
    expectError(pelErrorOf([&] { install(nested, "VICTIM1234"); }), ErrorCode::SEC_SIGNATURE_INVALID,
                "com.example.foo", "control character in the pkg path");
    // These counts cover every case above: pkgutil never ran and no prompt was raised.
    EXPECT_EQ(tools.callCount("pkgutil"), 0);
    EXPECT_EQ(tools.callCount("osascript"), 0);

    // The fake echoes such a name as the real tool does, so the forged line would have been there.
    auto forged = dir / ("Other\n" + victimLine + "\n.pkg");
    // Running the fake directly shows that its echoed header would carry the forged certificate
    // line ahead of the real Status line, which is why the path is refused before pkgutil runs.
    ProcResult shown = Proc::run(tools.path("pkgutil"), {"--check-signature", forged.string()}, 60);
    EXPECT_TRUE(shown.stdOut.starts_with("Package \"Other\n" + victimLine + "\n.pkg\":\n   Status: signed"))
        << shown.stdOut;
}

// Texts of the tool's own lines in a name without line breaks stay on the echoed line.
TEST_F(InstallerPkg, TheEchoedNameIsNotReadAsTheToolsLines) {
    // The name holds the words of a Status line and of a certificate line, but no line break, so
    // they stay on pkgutil's echoed first line.
    const std::string fileName = "Status: signed by a developer certificate issued by Apple 1. Developer ID "
                                 "Installer: Victim (VICTIM1234).pkg";
    auto untrusted =
        pkg(PkgStandIn().withPkgutil(pelsupport::pkgutilStatus("signed by untrusted certificate")), fileName);
    // The answer from pkgutilStatus still carries a certificate line for ABCDE12345, which is
    // read, but the untrusted status leaves isSigned false; nothing is taken from the name.
    EXPECT_EQ(Installer::inspectPkg(fileUrl(untrusted)), (Info{false, "ABCDE12345", "Example Ltd"}));
    auto other =
        pkg(PkgStandIn().withPkgutil(pelsupport::pkgutilNumberedChain("Other Ltd", "OTHER12345")), fileName);
    // The real chain's team OTHER12345 is read, not the VICTIM1234 written in the name.
    EXPECT_EQ(Installer::inspectPkg(fileUrl(other)), (Info{true, "OTHER12345", "Other Ltd"}));
    // The expected VICTIM1234 is compared with the team read from the chain, so the name cannot
    // supply a match.
    expectError(pelErrorOf([&] { install(other, "VICTIM1234"); }), ErrorCode::SEC_TEAMID_MISMATCH,
                "com.example.foo", "pkg signed by OTHER12345, installed app signed by VICTIM1234");
    // The dry-run message repeats the file name as given, the words of tool lines included.
    EXPECT_EQ(install(other, "OTHER12345", true).message(),
              "dry-run: would install pkg " + fileName + " (Team OTHER12345)");
    // The fake echoes this name on its first line, as the real tool would.
    ProcResult shown = Proc::run(tools.path("pkgutil"), {"--check-signature", other.string()}, 60);
    EXPECT_TRUE(shown.stdOut.starts_with("Package \"" + fileName + "\":\n")) << shown.stdOut;
}

TEST_F(InstallerPkg, InspectionFailsWithoutPkgutilAndPassesTheRunnersErrorsOn) {
    auto package = pkg(PkgStandIn());
    {
        // TimeoutRecorder captures the time-out each tool is asked to run under; inspectPkg asks
        // 60 seconds for pkgutil.
        TimeoutRecorder recorder;
        Installer::inspectPkg(fileUrl(package));
        EXPECT_EQ(recorder.requested("pkgutil"), 60);
    }

    // A pkgutil that takes 5 seconds, run under a time-out cut to 0.2 seconds, produces the
    // runner's time-out error, whose text still names the requested 60s.
    tools.install("pkgutil", FakeReply().withDelay(5));
    {
        pelkit::testing::ScopedToolTimeout fast(pelsupport::shortTimeOutFor("pkgutil", 0.2));
        expectError(pelErrorOf([&] { Installer::inspectPkg(fileUrl(package)); }), ErrorCode::INT_UNEXPECTED,
                    std::nullopt, tools.path("pkgutil") + " timeout after 60s");
    }

    // With the tool gone, the runner's "not found" error is passed on unchanged rather than read
    // as an unsigned package.
    tools.remove("pkgutil");
    expectError(pelErrorOf([&] { Installer::inspectPkg(fileUrl(package)); }), ErrorCode::INT_UNEXPECTED,
                std::nullopt, "pkgutil not found");
    // Neither error gets as far as the installer.
    expectError(pelErrorOf([&] { install(package, "ABCDE12345"); }), ErrorCode::INT_UNEXPECTED, std::nullopt,
                "pkgutil not found");
    EXPECT_EQ(tools.callCount("osascript"), 0);
}

TEST_F(InstallerPkg, AStandInInsideAnArchiveInspectsLikeTheBareFile) {
    pelsupport::installFakeDitto(tools);
    pkg(PkgStandIn().withPkgutil(pelsupport::pkgutilNumberedChain("Example Ltd", "ABCDE12345")),
        "tree/Example.pkg");
    auto zip = pelsupport::buildZip(dir / "tree", dir / "Example.zip");
    // extract returns the URL of the package it found in the extracted tree.
    Url found = Installer::extract(fileUrl(zip), fileUrl(dir / "extracted"),
                                   pelsupport::volumeWith(&pelsupport::noSpaceTest));
    EXPECT_EQ(found.lastPathComponent(), "Example.pkg");
    // inspectPkg gives the same fields as for a package built directly.
    EXPECT_EQ(Installer::inspectPkg(found), (Info{true, "ABCDE12345", "Example Ltd"}));
}

// ---- Installing ----

TEST_F(InstallerPkg, SignatureAndTeamChecksComeBeforeAnythingElse) {
    struct Case {
        std::string name;
        PkgutilReply reply;
        std::optional<std::string> expectedTeamID;
        bool dryRun;
        ErrorCode code;
        std::string message;
    };
    const std::string unsignedMessage = "pkg is not signed by a Developer ID Installer certificate";
    const std::string noTeamMessage =
        "pkg shows no Team ID of a Developer ID Installer certificate, installed app signed by ABCDE12345";
    // Every case is refused before osascript or installer runs, in dry runs too. Team IDs are
    // compared case-sensitively. A Team ID counts only from a Developer ID Installer certificate
    // under the Developer ID distribution status. A locally trusted certificate, a Developer ID
    // Application leaf or a Mac App Store installer leaf shows no team, whatever its name says.
    const std::vector<Case> cases = {
        {"unsigned, dry run", pelsupport::pkgutilNoSignature(), "ABCDE12345", true,
         ErrorCode::SEC_SIGNATURE_INVALID, unsignedMessage},
        {"exit 1 saying signed", exitOneSayingSigned(), std::nullopt, false, ErrorCode::SEC_SIGNATURE_INVALID,
         unsignedMessage},
        {"other team", pelsupport::pkgutilNumberedChain("Example Ltd", "ABCDE12345"), "ZZZZZ99999", false,
         ErrorCode::SEC_TEAMID_MISMATCH, "pkg signed by ABCDE12345, installed app signed by ZZZZZ99999"},
        {"team differs in case only", pelsupport::pkgutilNumberedChain("Example Ltd", "ABCDE12345"),
         "abcde12345", true, ErrorCode::SEC_TEAMID_MISMATCH,
         "pkg signed by ABCDE12345, installed app signed by abcde12345"},
        // Where a Team ID is expected, one the package does not show is no match.
        {"Apple software without a team", pelsupport::pkgutilSignedWithoutCertificate(), "ABCDE12345", false,
         ErrorCode::SEC_TEAMID_MISMATCH, noTeamMessage},
        {"certificate trusted only locally",
         pelsupport::pkgutilChain("signed by a certificate trusted by Mac OS X", {"Example Ltd Installer"}),
         "ABCDE12345", false, ErrorCode::SEC_TEAMID_MISMATCH, noTeamMessage},
        {"leaf is a Developer ID Application certificate",
         pelsupport::pkgutilChain("signed by a developer certificate issued by Apple for distribution",
                                  {"Developer ID Application: Other Ltd (OTHER12345)",
                                   "Developer ID Certification Authority", "Apple Root CA"}),
         "ABCDE12345", false, ErrorCode::SEC_TEAMID_MISMATCH, noTeamMessage},
        {"leaf is a Mac App Store installer certificate",
         pelsupport::pkgutilChain("signed by a developer certificate issued by Apple for distribution",
                                  {"3rd Party Mac Developer Installer: Other Ltd (OTHER12345)",
                                   "Apple Worldwide Developer Relations Certification Authority",
                                   "Apple Root CA"}),
         "ABCDE12345", false, ErrorCode::SEC_TEAMID_MISMATCH, noTeamMessage},
        {"empty parentheses", pelsupport::pkgutilCertificateLine("Developer ID Installer: Example Ltd ()"),
         "ABCDE12345", true, ErrorCode::SEC_TEAMID_MISMATCH, noTeamMessage},
        // A certificate the machine trusts on its own may bear any name, the expected team's too.
        {"locally trusted certificate named as the team's",
         pelsupport::pkgutilChain("signed by a certificate trusted by Mac OS X",
                                  {"Developer ID Installer: Example Ltd (ABCDE12345)"}),
         "ABCDE12345", false, ErrorCode::SEC_TEAMID_MISMATCH, noTeamMessage},
    };
    // Each case rebuilds Example.pkg with its own reply.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto package = pkg(PkgStandIn().withPkgutil(c.reply));
        expectError(pelErrorOf([&] { install(package, c.expectedTeamID, c.dryRun); }), c.code,
                    "com.example.foo", c.message);
    }
    // Counted over all cases: no prompt and no installer run for any of them.
    EXPECT_EQ(tools.callCount("osascript"), 0);
    EXPECT_EQ(tools.callCount("installer"), 0);
}

TEST_F(InstallerPkg, OnlyATrustedSignatureCountsAsSigned) {
    struct Case {
        std::string status;
        int exitStatus;
        bool isSigned;
    };
    // Only two statuses count as signed, each only with exit 0: Developer ID distribution and
    // Apple software. Revoked, expired, untrusted, absent and empty statuses do not, nor does the
    // trusted status when pkgutil exits 1.
    const std::vector<Case> cases = {
        {"signed by a developer certificate issued by Apple for distribution", 0, true},
        {"signed Apple Software", 0, true},
        {"signed by untrusted certificate", 0, false},
        {"signed by a certificate that has since been revoked", 0, false},
        {"signed by a certificate that has expired", 0, false},
        {"signed by a certificate that is Untrusted", 0, false},
        {"no signature", 0, false},
        {"unsigned; signed by nobody", 0, false},
        {"", 0, false},
        {"signed by a developer certificate issued by Apple for distribution", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status + " / exit " + std::to_string(c.exitStatus));
        auto package = pkg(PkgStandIn().withPkgutil(pelsupport::pkgutilStatus(c.status, c.exitStatus)));
        EXPECT_EQ(Installer::inspectPkg(fileUrl(package)).isSigned, c.isSigned);
        if (c.isSigned) {
            // A signed package with no expected team passes a dry run.
            EXPECT_TRUE(install(package, std::nullopt, true).success());
            // The team's certificate counts only under the status Apple's Developer ID gets.
            if (c.status.starts_with("signed by a developer certificate issued by Apple"))
                EXPECT_TRUE(install(package, "ABCDE12345", true).success());
            else
                EXPECT_EQ(pelErrorOf([&] { install(package, "ABCDE12345", true); }).code(),
                          ErrorCode::SEC_TEAMID_MISMATCH);
        } else {
            // Unsigned packages are refused with SEC_SIGNATURE_INVALID before the team is
            // compared.
            expectError(pelErrorOf([&] { install(package, "ABCDE12345"); }), ErrorCode::SEC_SIGNATURE_INVALID,
                        "com.example.foo", "pkg is not signed by a Developer ID Installer certificate");
        }
    }
    // A "Status: signed" further down (a certificate's name, say) does not outvote the status line.
    PkgutilReply later = pelsupport::pkgutilStatus("signed by untrusted certificate");
    // The extra line comes after the certificate chain in pkgutil's answer.
    later.out += "    3. Status: signed\n";
    EXPECT_FALSE(Installer::inspectPkg(fileUrl(pkg(PkgStandIn().withPkgutil(later)))).isSigned);
    // installer never ran: every install above was a dry run or was refused.
    EXPECT_EQ(tools.callCount("installer"), 0);
}

TEST_F(InstallerPkg, PackagesThatPassTheChecks) {
    struct Case {
        std::string name;
        PkgutilReply reply;
        std::optional<std::string> expectedTeamID;
        std::string team; // as the messages show it
    };
    // A team that is not shown appears as "?" in both the dry-run and the completion messages.
    const std::vector<Case> cases = {
        {"same team", pelsupport::pkgutilNumberedChain("Example Ltd", "ABCDE12345"), "ABCDE12345",
         "ABCDE12345"},
        {"no expected team", pelsupport::pkgutilNumberedChain("Other Ltd", "OTHER12345"), std::nullopt,
         "OTHER12345"},
        // Without an expected team, a package that shows none passes as before.
        {"package without a team", pelsupport::pkgutilSignedWithoutCertificate(), std::nullopt, "?"},
        {"empty parentheses", pelsupport::pkgutilCertificateLine("Developer ID Installer: Example Ltd ()"),
         std::nullopt, "?"},
        {"locally trusted certificate",
         pelsupport::pkgutilChain("signed by a certificate trusted by Mac OS X", {"Example Ltd Installer"}),
         std::nullopt, "?"},
    };
    for (const auto& c : cases) {
        // Calls are cleared for each case, so the counts below belong to this case only.
        tools.clearCalls();
        auto package = pkg(PkgStandIn().withPkgutil(c.reply));

        // The dry run succeeds with a message, no backup URL and no error, and raises no prompt.
        InstallResult dry = install(package, c.expectedTeamID, true);
        EXPECT_TRUE(dry.success()) << c.name;
        EXPECT_EQ(dry.message(), "dry-run: would install pkg Example.pkg (Team " + c.team + ")") << c.name;
        EXPECT_EQ(dry.backupURL(), std::nullopt);
        EXPECT_EQ(dry.error(), std::nullopt);
        EXPECT_EQ(tools.callCount("osascript"), 0) << c.name;

        // The real install runs the full path: checks, prompt, root copy, second check and
        // installer.
        InstallResult real = install(package, c.expectedTeamID);
        EXPECT_TRUE(real.success()) << c.name;
        EXPECT_EQ(real.message(), "installer -pkg completed (Team " + c.team + ")") << c.name;
        EXPECT_EQ(real.backupURL(), std::nullopt);
        EXPECT_EQ(real.error(), std::nullopt);
        // Three pkgutil runs: one for the dry run, one before the prompt and one on root's copy
        // inside the script.
        EXPECT_EQ(tools.callCount("pkgutil"), 3) << c.name;
        ASSERT_EQ(tools.callCount("installer"), 1) << c.name;
        expectInstalledFromRootCopy(package);
    }
}

TEST_F(InstallerPkg, TheScriptIsTheInstallerCommandBehindTheAdministratorPrompt) {
    // tail is the fixed ending of the AppleScript command that follows the package operand.
    const std::string head = "do shell script \"/usr/sbin/installer -pkg ";
    const std::string tail = " -target /\" with administrator privileges";
    ASSERT_EQ(head.size(), 42u);
    ASSERT_EQ(tail.size(), 41u);

    auto plist = dir / "Example.app/Contents/Info.plist";
    // The package writes a plist holding a tab, quotes, a backslash and a non-ASCII letter, so the
    // install can be checked byte for byte.
    auto package = pkg(
        PkgStandIn().withInstall(PkgInstallAction().writing(plist, "<plist>\n\t\"2.0\" \\ é\n</plist>\n")));
    TimeoutRecorder recorder;
    install(package, "ABCDE12345");

    auto calls = tools.calls("osascript");
    ASSERT_EQ(calls.size(), 1u);
    // osascript gets exactly "-e" and the script text.
    ASSERT_EQ(calls[0].args.size(), 2u);
    EXPECT_EQ(calls[0].args[0], "-e");
    EXPECT_TRUE(calls[0].args[1].starts_with("do shell script \"")) << calls[0].args[1];
    // The shell command names the package through the quoted variable pel_pkg rather than writing
    // its path into the installer line.
    EXPECT_TRUE(calls[0].args[1].ends_with("/usr/sbin/installer -pkg \\\"$pel_pkg\\\"" + tail))
        << calls[0].args[1];
    // The script is one line: every byte of the accepted answer is written as an escape.
    EXPECT_EQ(calls[0].args[1].find('\n'), std::string::npos);
    // osascript is asked to run under a 900-second time-out, while pkgutil gets 60.
    EXPECT_EQ(recorder.requested("osascript"), 900);
    // The installer did what the package says, from the copy the script judged as root.
    EXPECT_EQ(pelsupport::readText(plist), "<plist>\n\t\"2.0\" \\ é\n</plist>\n");
    // The root copy was made, judged again and removed.
    expectInstalledFromRootCopy(package);
}

// pkgutil judges a path in a folder of the user's; any process of theirs may change the file before
// the installer, run as root, reads it. Only a copy root made and pkgutil judged again is installed.
TEST_F(InstallerPkg, APackageChangedAfterItsCheckIsNotInstalled) {
    // A file each replacement would write if installed; its absence shows nothing from a
    // replacement ran.
    const fs::path planted = dir / "planted";
    const auto plant = PkgInstallAction().writing(planted, "installed as root\n");
    struct Case {
        std::string name;
        std::function<fs::path()> replacement;
    };
    // Each replacement would fail the second judgment: unsigned, of another team, or a link rather
    // than a plain file.
    const std::vector<Case> cases = {
        {"unsigned package",
         [&] {
             return pelsupport::buildPkg(
                 PkgStandIn().withPkgutil(pelsupport::pkgutilNoSignature()).withInstall(plant),
                 dir / "swap/unsigned.pkg");
         }},
        {"package of another team",
         [&] {
             return pelsupport::buildPkg(
                 PkgStandIn()
                     .withPkgutil(pelsupport::pkgutilNumberedChain("Other Ltd", "OTHER12345"))
                     .withInstall(plant),
                 dir / "swap/other.pkg");
         }},
        // A link to a package of the same answer: root would read through it what the user may still change.
        {"link to a package of the same answer",
         [&] {
             // The target gives the same pkgutil answer as the original, so only the link itself
             // can cause the refusal.
             const auto target =
                 pelsupport::buildPkg(PkgStandIn().withInstall(plant), dir / "swap/Example.pkg");
             fs::create_symlink(target, dir / "swap/link.pkg");
             return dir / "swap/link.pkg";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's swap folder is removed so buildPkg and create_symlink start fresh.
        fs::remove_all(dir / "swap");
        tools.clearCalls();
        // The package given to installPkg passes the first check.
        auto package = pkg(PkgStandIn());
        // The package is replaced once its next pkgutil check has run, so root's copy differs from
        // what was judged before the prompt.
        pelsupport::swapPkgAfterNextCheck(tools, c.replacement());
        // The mismatch found at the second check is reported as an installer failure with
        // INT_UNEXPECTED.
        expectError(pelErrorOf([&] { install(package, "ABCDE12345"); }), ErrorCode::INT_UNEXPECTED,
                    "com.example.foo",
                    "installer failed: pkg changed after its signature was checked; not installed");
        EXPECT_EQ(tools.callCount("installer"), 0);
        EXPECT_FALSE(fs::exists(planted));
        // The copy root judged is gone.
        const auto copies = tools.calls("ditto");
        // ditto ran once, and the folder holding its copy was removed even though the install was
        // refused.
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_FALSE(fs::exists(fs::path(copies[0].args.back()).parent_path()));
    }
}

TEST_F(InstallerPkg, AHostilePathReachesTheInstallerAsOneArgumentAndRunsNothing) {
    // Each canary file would appear only if part of the name ran as a command; the name reaches
    // their paths through environment variables.
    const fs::path canary1 = dir / "canary-1", canary2 = dir / "canary-2", canary3 = dir / "canary-3";
    ::setenv("PEL_CANARY_1", canary1.c_str(), 1);
    ::setenv("PEL_CANARY_2", canary2.c_str(), 1);
    ::setenv("PEL_CANARY_3", canary3.c_str(), 1);
    // The name holds single and double quotes, backslashes, a percent escape, $HOME, backticks, $(
    // ), an AppleScript concatenation and a shell command placed after a closing quote.
    const std::string name = "it's \"q\" \\ \\\" %41 $HOME `touch $PEL_CANARY_1` $(touch $PEL_CANARY_2) "
                             "\"&(do shell script \"touch $PEL_CANARY_3\")&\" '; touch $PEL_CANARY_3; '.pkg";
    auto package = pkg(PkgStandIn(), name);

    InstallResult r = install(package, "ABCDE12345");
    // The install succeeds from a root copy that keeps this name unchanged.
    EXPECT_EQ(r.message(), "installer -pkg completed (Team ABCDE12345)");

    ASSERT_EQ(tools.callCount("installer"), 1);
    expectInstalledFromRootCopy(package);
    auto commands = pelsupport::osascriptShellCommands(tools);
    ASSERT_EQ(commands.size(), 1u);
    // The shell command the decoding osascript extracted holds the path shell-quoted as a single
    // word between blanks.
    EXPECT_NE(commands[0].find(" " + shellQuote(package.string()) + " "), std::string::npos) << commands[0];
    for (const auto& canary : {canary1, canary2, canary3})
        EXPECT_FALSE(fs::exists(canary)) << canary;
}

TEST_F(InstallerPkg, TheDecodingOsascriptRefusesALiteralThatEndsEarly) {
    // What a shell-quoted path without the script escape would make of this name.
    const fs::path canary = dir / "canary";
    ::setenv("PEL_CANARY_EARLY", canary.c_str(), 1);
    // The name's double quote would close an AppleScript string literal and start a new command.
    auto package = pkg(PkgStandIn(), "a\" & (do shell script \"touch $PEL_CANARY_EARLY\") & \"b.pkg");
    // The script is built with shellQuote alone, without the AppleScript escape, so the name ends
    // the literal early.
    const std::string script = "do shell script \"/usr/sbin/installer -pkg " + shellQuote(package.string()) +
                               " -target /\" with administrator privileges";
    // Run directly, the fake must answer with status 1 and a syntax error, and run nothing.
    auto r = Proc::run(tools.path("osascript"), {"-e", script}, 10);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.stdErr.find("syntax error"), std::string::npos) << r.stdErr;
    EXPECT_EQ(tools.callCount("installer"), 0);
    EXPECT_FALSE(fs::exists(canary));
}

TEST_F(InstallerPkg, TheDecodingOsascriptRedirectsOnlyCommandWordsOutsideQuotes) {
    // A remove-then-copy command, the shape the administrator scripts once had.
    pelsupport::installFakeDitto(tools);
    // Old.app and New.app each hold one file, so the outcome shows whether the removal and the
    // copy both happened.
    pelsupport::writeText(dir / "Old.app/Contents/old", "old");
    pelsupport::writeText(dir / "New.app/Contents/new", "new");
    const std::string installed = (dir / "Old.app").string();
    // The command removes Old.app, copies New.app in its place with ditto, then prints three
    // command words that sit inside quotes.
    const std::string shell = "/bin/rm -rf " + shellQuote(installed) + " && /usr/bin/ditto " +
                              shellQuote((dir / "New.app").string()) + " " + shellQuote(installed) +
                              "; printf '%s|' /usr/bin/ditto '/usr/sbin/installer' \"/usr/bin/ditto\"";
    auto r = Proc::run(
        tools.path("osascript"),
        {"-e", "do shell script \"" + appleScriptEscape(shell) + "\" with administrator privileges"}, 10);
    // The printed words come out unchanged: the quoted words are left as text and only the
    // unquoted ditto at the start of a command was redirected to the fake.
    ASSERT_TRUE(r.ok()) << r.stdErr;
    EXPECT_EQ(r.stdOut, "/usr/bin/ditto|/usr/sbin/installer|/usr/bin/ditto|");
    // rm really ran, and the single ditto call received the two quoted paths as its arguments.
    EXPECT_FALSE(fs::exists(dir / "Old.app/Contents/old"));
    EXPECT_EQ(pelsupport::readText(dir / "Old.app/Contents/new"), "new");
    ASSERT_EQ(tools.callCount("ditto"), 1);
    EXPECT_EQ(tools.calls("ditto")[0].args,
              (std::vector<std::string>{(dir / "New.app").string(), installed}));
}

// One rule for the package and the bundle's administrator script.
TEST(InstallerPkgPromptCancelled, ReadFromOsascriptsOwnWordsOnly) {
    struct Case {
        std::string error;
        bool cancelled;
    };
    // A cancel is read only from text shaped as osascript writes it: its execution error ending in
    // "(-128)", or a bare "User canceled." line, with surrounding blanks and line ends ignored.
    // -128 inside a path or another error, -1280, "User canceled" amid other words, and empty text
    // are not cancels.
    const std::vector<Case> cases = {
        {"0:279: execution error: User canceled. (-128)", true},
        {"0:279: execution error: User canceled. (-128)\n", true},
        {"execution error: (-128)\n", true},
        {"  User canceled.\r\n", true},
        {"0:412: execution error: installer: Error - the package path specified was invalid: "
         "'/Users/a/App-128.0.pkg'. (1)",
         false},
        {"installer: Error - the package path specified was invalid: '/Users/a/App-128.0.pkg'.", false},
        {"0:97: execution error: gave up (code -128) here", false},
        {"0:97: execution error: ditto: /Applications/App (-128).app: Operation not permitted (1)", false},
        {"oops: User canceled it", false},
        {"0:95: execution error: An error of type -10810 has occurred. (-10810)", false},
        {"0:95: execution error: (-1280)", false},
        {"", false},
    };
    // isPromptCancelled is called directly, without any tools running.
    for (const auto& c : cases)
        EXPECT_EQ(install_detail::isPromptCancelled(c.error), c.cancelled) << c.error;
}

TEST_F(InstallerPkg, InstallerFailures) {
    struct Case {
        std::string name;
        pelsupport::OsascriptOptions osascript;
        PkgInstallAction action;
        ErrorCode code;
        std::string message;
    };
    // mode builds osascript options for a mode, setting failError only when an error text is
    // given.
    auto mode = [](pelsupport::OsascriptMode m, std::string err = {}) {
        pelsupport::OsascriptOptions o;
        o.mode = m;
        if (!err.empty()) o.failError = std::move(err);
        return o;
    };
    using pelsupport::OsascriptMode;
    // A cancel gives ENV_NOT_WRITABLE. Any other failure gives INT_UNEXPECTED with "installer
    // failed: " followed by the tool's error text, trimmed of surrounding blanks and line breaks.
    // A silent failure leaves nothing after the colon and blank. The installer's own error reaches
    // the message through osascript.
    const std::vector<Case> cases = {
        {"prompt cancelled",
         mode(OsascriptMode::cancel),
         {},
         ErrorCode::ENV_NOT_WRITABLE,
         "admin password prompt cancelled"},
        {"osascript's own cancel line",
         mode(OsascriptMode::fail, "0:279: execution error: User canceled. (-128)\n"),
         {},
         ErrorCode::ENV_NOT_WRITABLE,
         "admin password prompt cancelled"},
        // The digits or the words elsewhere in the text are no cancel.
        {"-128 amid other text",
         mode(OsascriptMode::fail, "0:97: execution error: gave up (code -128) here\n"),
         {},
         ErrorCode::INT_UNEXPECTED,
         "installer failed: 0:97: execution error: gave up (code -128) here"},
        {"User canceled amid other text",
         mode(OsascriptMode::fail, "\n  oops: User canceled it\n"),
         {},
         ErrorCode::INT_UNEXPECTED,
         "installer failed: oops: User canceled it"},
        {"a package path naming -128",
         mode(OsascriptMode::fail,
              "0:412: execution error: installer: Error - the package path specified was "
              "invalid: '/tmp/pel-pkg.a1B2c3D4/App-128.0.pkg'. (1)\n"),
         {},
         ErrorCode::INT_UNEXPECTED,
         "installer failed: 0:412: execution error: installer: Error - the package path specified was "
         "invalid: '/tmp/pel-pkg.a1B2c3D4/App-128.0.pkg'. (1)"},
        {"the installer's own error naming -128",
         {},
         PkgInstallAction().failing(
             1, "installer: Error - the package path specified was invalid: '/Users/a/App-128.0.pkg'.\n"),
         ErrorCode::INT_UNEXPECTED,
         "installer failed: installer: Error - the package path specified was invalid: "
         "'/Users/a/App-128.0.pkg'."},
        {"osascript fails",
         mode(OsascriptMode::fail, "\n 0:95: execution error: no (-10810)\r\n\t"),
         {},
         ErrorCode::INT_UNEXPECTED,
         "installer failed: 0:95: execution error: no (-10810)"},
        {"installer fails",
         {},
         PkgInstallAction().failing(1, "\ninstaller: Error - the package is damaged.\n\n"),
         ErrorCode::INT_UNEXPECTED,
         "installer failed: installer: Error - the package is damaged."},
        {"installer fails silently",
         {},
         PkgInstallAction().failing(3, ""),
         ErrorCode::INT_UNEXPECTED,
         "installer failed: "},
    };
    for (const auto& c : cases) {
        // Reinstalling osascript sets each case's mode; a case without options gets the default
        // decoding fake back.
        pelsupport::installDecodingOsascript(tools, c.osascript);
        // A case without an action gets a package that installs normally, so only osascript fails.
        auto package = pkg(PkgStandIn().withInstall(c.action));
        PelError e = pelErrorOf([&] { install(package, "ABCDE12345"); });
        SCOPED_TRACE(c.name);
        expectError(e, c.code, "com.example.foo", c.message);
    }
}

TEST_F(InstallerPkg, OsascriptMissingOrOutlivingItsTimeOut) {
    auto package = pkg(PkgStandIn());
    // osascript delayed 5 seconds under a 0.2-second time-out produces the runner's time-out
    // error, which names the requested 900s.
    tools.install("osascript", FakeReply().withDelay(5));
    {
        pelkit::testing::ScopedToolTimeout fast(pelsupport::shortTimeOutFor("osascript", 0.2));
        expectError(pelErrorOf([&] { install(package, "ABCDE12345"); }), ErrorCode::INT_UNEXPECTED,
                    std::nullopt, tools.path("osascript") + " timeout after 900s");
    }
    // With osascript gone, the real install fails with the runner's "not found" error.
    tools.remove("osascript");
    expectError(pelErrorOf([&] { install(package, "ABCDE12345"); }), ErrorCode::INT_UNEXPECTED, std::nullopt,
                "osascript not found");
    // A dry run never needs it.
    EXPECT_EQ(install(package, "ABCDE12345", true).message(),
              "dry-run: would install pkg Example.pkg (Team ABCDE12345)");
}
