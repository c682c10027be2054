// Installer packages (signature check, then the system installer behind the administrator prompt)
// and the Homebrew hand-off.

#include "PelKit/Update/Install/Installer.hpp"

#include "PelKit/Core/Proc.hpp"
#include "PelKit/Update/Install/InstallerInternal.hpp"
#include "PelKit/Update/Install/ScriptQuoting.hpp"
#include "PelKit/Update/Install/WriteGuard.hpp"
#include "Platform/Ascii.hpp"
#include "Platform/Saturating.hpp"
#include "Platform/Unicode.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>

namespace pelkit {

namespace {

using namespace install_detail;

constexpr std::string_view kCertificatePrefix = "Developer ID Installer:";
constexpr std::string_view kHomebrewSite = "https://brew.sh";
// Where the administrator script makes the folder of its root copy: a place only root writes in
// it, and the volume whose free space that copy is checked against.
constexpr std::string_view kRootCopyParent = "/tmp";
// What the administrator script says when the copy it made is not the package that was checked.
constexpr std::string_view kChangedRefusal = "pkg changed after its signature was checked; not installed";

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

// How long the certificate prefix is that a trimmed line begins with, 0 for none. pkgutil numbers
// the certificates of its chain ("1. Developer ID Installer: …"), so a list number counts as part of
// the prefix; without it no Team ID would ever be read from real output.
std::size_t certificatePrefixLength(std::string_view line) {
    if (line.starts_with(kCertificatePrefix)) return kCertificatePrefix.size();
    std::size_t digits = 0;
    while (digits < line.size() && isAsciiDigit(line[digits]))
        ++digits;
    if (digits == 0) return 0;
    std::string_view rest = line.substr(digits);
    if (!rest.starts_with(". ") || !rest.substr(2).starts_with(kCertificatePrefix)) return 0;
    return digits + 2 + kCertificatePrefix.size();
}

// The first line of `output`, trimmed of spaces and tabs, that passes `matches`; nothing when none does.
template <class Matches>
std::optional<std::string_view> firstTrimmedLine(std::string_view output, Matches matches) {
    std::size_t start = 0;
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = platform::trim(output.substr(start, end - start), " \t");
        start = end + 1;
        if (matches(line)) return line;
    }
    return std::nullopt;
}

// Team ID and developer from the first certificate line of pkgutil's output.
void readCertificateLine(std::string_view output, Installer::PkgSignatureInfo& info) {
    auto line = firstTrimmedLine(output, [](std::string_view l) { return certificatePrefixLength(l) > 0; });
    if (!line) return;
    std::size_t prefix = certificatePrefixLength(*line);
    std::size_t open = line->rfind('(');
    std::size_t close = line->rfind(')');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
        std::string_view team = line->substr(open + 1, close - open - 1);
        if (!team.empty()) info.teamID = std::string(team);
        info.developer = std::string(platform::trim(line->substr(prefix, open - prefix), " \t"));
    }
}

using platform::asciiLower;

// The status text of the first "Status:" line, spaces and tabs trimmed; nothing without one.
std::optional<std::string_view> statusText(std::string_view output) {
    constexpr std::string_view kStatus = "Status:";
    auto line = firstTrimmedLine(output, [&](std::string_view l) { return l.starts_with(kStatus); });
    if (!line) return std::nullopt;
    return platform::trim(line->substr(kStatus.size()), " \t");
}

// The first "Status:" line decides. pkgutil words an untrusted, revoked or expired chain as
// "signed by …" too, so the word "signed" alone proves nothing.
bool reportsTrustedSignature(std::string_view output) {
    auto text = statusText(output);
    if (!text) return false;
    const std::string status = asciiLower(*text);
    if (!status.starts_with("signed")) return false;
    for (std::string_view refused : {"untrusted", "revoked", "expired"}) {
        if (status.find(refused) != std::string::npos) return false;
    }
    return true;
}

// Apple's Developer ID certificates are reported under this status; a certificate the machine
// trusts only locally is "signed by a certificate trusted by …", whatever name it bears.
bool reportsAppleIssuedCertificate(std::string_view output) {
    auto text = statusText(output);
    return text && text->starts_with("signed by a developer certificate issued by Apple");
}

std::string teamOrUnknown(const Installer::PkgSignatureInfo& info) {
    return info.teamID.value_or("?");
}

// `text` as an argument of sh's `printf '%b'`: every byte other than [A-Za-z0-9._/:-] as "\0ooo",
// so the administrator script holds it on one line, with nothing the shell or the script reads.
std::string printfEscaped(std::string_view text) {
    std::string out;
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || isAsciiDigit(ch) || b == '.' ||
                           b == '_' || b == '/' || b == ':' || b == '-';
        if (plain)
            out += ch;
        else
            out += fmt::format("\\0{:03o}", b);
    }
    return out;
}

// The shell text that installs `pkg` as root. The package lies in a folder of the user's, where
// any process of theirs may change it after the check: it is copied into a folder only root can
// reach, judged there again, and installed from there only when pkgutil answers as root exactly
// what the check accepted (the answer echoes the file name, so the copy keeps it). The folder goes
// on every way out.
std::string rootInstallCommand(const std::filesystem::path& pkg, const std::string& acceptedAnswer) {
    const std::string name = pkg.filename().string();
    return fmt::format(
        "pel_dir=$(/usr/bin/mktemp -d {parent}/pel-pkg.XXXXXXXX) || exit 1; "
        "trap '/bin/rm -rf \"$pel_dir\"' EXIT; trap 'exit 1' HUP INT TERM; "
        "pel_pkg=\"$pel_dir\"/{name}; "
        "/usr/bin/ditto {pkg} \"$pel_pkg\" || exit 1; "
        "pel_seen=$(/usr/sbin/pkgutil --check-signature \"$pel_pkg\" 2>/dev/null; printf 'x%s' \"$?\"); "
        "if [ -L \"$pel_pkg\" ] || [ \"$pel_seen\" != \"$(printf '%b' '{accepted}')\" ]; then "
        "echo '{refusal}' >&2; exit 1; fi; "
        "/usr/sbin/installer -pkg \"$pel_pkg\" -target /",
        fmt::arg("parent", kRootCopyParent), fmt::arg("name", shellQuote(name)),
        fmt::arg("pkg", shellQuote(pkg.string())), fmt::arg("accepted", printfEscaped(acceptedAnswer + "x0")),
        fmt::arg("refusal", kChangedRefusal));
}

// Refuses, before the prompt, a package whose root copy would take the volume of its folder down
// to the floor: that copy is made as root, where no write guard watches it. Counted as the other
// copies of an update are, in the volume's blocks, with the folder the script makes for it. A
// package named through a link is counted as what the link leads to: a copy that follows it writes
// that, one that does not writes less.
void checkRootCopy(const InstalledApp& app, const std::filesystem::path& pkg, const VolumeQueries& volumes) {
    const Url parent = Url::fromFilePath(std::string(kRootCopyParent));
    const std::int64_t block = volumes.blockSize(parent);
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(pkg, ec);
    const std::int64_t need = platform::add_sat(block, treeSize(ec ? pkg : target, block).onDisk);
    if (const auto free = volumes.freeBytes(parent); !fitsAboveFloor(need, free))
        throw diskFullAboveFloor(need, *free).forBundle(app.bundleID);
}

} // namespace

namespace install_detail {

bool isPromptCancelled(std::string_view osascriptError) {
    const std::string_view text = platform::trim(osascriptError, " \t\r\n");
    return text.ends_with("User canceled.") || text.ends_with("(-128)");
}

PkgJudgement judgePkg(const std::filesystem::path& pkg) {
    auto pkgutil = Proc::which("pkgutil");
    if (!pkgutil) throw PelError(ErrorCode::INT_UNEXPECTED, "pkgutil not found");
    PkgJudgement judged;
    // pkgutil's first line echoes the file name, which comes from the archive the package was in: a
    // line break in it would start a line of the name's choosing. Without control characters the
    // echo stays one line beginning `Package "`, which neither reading below matches.
    if (platform::unicode::hasControlCharacter(pkg.string())) return judged;
    ProcResult r = Proc::run(*pkgutil, {"--check-signature", pkg.string()}, kPkgutilTimeout);

    // The administrator script compares the answer it gets as root with this one in the shell,
    // where a NUL byte cannot stand: such an answer cannot be confirmed, so it is no signature.
    if (!r.ok() || r.stdOut.find('\0') != std::string::npos) return judged;
    judged.answer = std::move(r.stdOut);
    readCertificateLine(judged.answer, judged.info);
    judged.info.isSigned = reportsTrustedSignature(judged.answer);
    if (reportsAppleIssuedCertificate(judged.answer)) judged.developerIDTeam = judged.info.teamID;
    return judged;
}

} // namespace install_detail

Installer::PkgSignatureInfo Installer::inspectPkg(const Url& pkg) {
    return judgePkg(bundlePathOf(pkg)).info;
}

InstallResult Installer::installPkg(const InstalledApp& app, const Url& pkg,
                                    const std::optional<std::string>& expectedTeamID,
                                    const InstallOptions& options, Journal* journal,
                                    const VolumeQueries& volumes) {
    (void)journal;
    const std::filesystem::path path = bundlePathOf(pkg);
    if (platform::unicode::hasControlCharacter(path.string()))
        throw PelError(ErrorCode::SEC_SIGNATURE_INVALID, "control character in the pkg path")
            .forBundle(app.bundleID);
    const PkgJudgement judged = judgePkg(path);
    const PkgSignatureInfo& info = judged.info;
    if (!info.isSigned)
        throw PelError(ErrorCode::SEC_SIGNATURE_INVALID,
                       "pkg is not signed by a Developer ID Installer certificate")
            .forBundle(app.bundleID);
    if (expectedTeamID) {
        // A Team ID that cannot be read is no match.
        if (!judged.developerIDTeam)
            throw PelError(ErrorCode::SEC_TEAMID_MISMATCH,
                           fmt::format("pkg shows no Team ID of a Developer ID Installer certificate, "
                                       "installed app signed by {}",
                                       *expectedTeamID))
                .forBundle(app.bundleID);
        if (*judged.developerIDTeam != *expectedTeamID)
            throw PelError(ErrorCode::SEC_TEAMID_MISMATCH,
                           fmt::format("pkg signed by {}, installed app signed by {}",
                                       *judged.developerIDTeam, *expectedTeamID))
                .forBundle(app.bundleID);
    }

    if (options.dryRun)
        return InstallResult(true,
                             fmt::format("dry-run: would install pkg {} (Team {})", pkg.lastPathComponent(),
                                         teamOrUnknown(info)),
                             std::nullopt, std::nullopt);

    auto osascript = Proc::which("osascript");
    if (!osascript) throw PelError(ErrorCode::INT_UNEXPECTED, "osascript not found");
    checkRootCopy(app, path, orVolume(volumes));
    // The shell text, paths quoted in it, is escaped for the AppleScript string around it, so no
    // character of a file name can end the literal of a script that runs as administrator.
    const std::string script = "do shell script \"" +
                               appleScriptEscape(rootInstallCommand(path, judged.answer)) +
                               "\" with administrator privileges";
    ProcResult r = Proc::run(*osascript, {"-e", script}, kInstallerTimeout);
    if (!r.ok()) {
        std::string err = platform::unicode::trim(r.stdErr);
        if (isPromptCancelled(err))
            throw PelError(ErrorCode::ENV_NOT_WRITABLE, "admin password prompt cancelled")
                .forBundle(app.bundleID);
        throw PelError(ErrorCode::INT_UNEXPECTED, "installer failed: " + err).forBundle(app.bundleID);
    }
    return InstallResult(true, fmt::format("installer -pkg completed (Team {})", teamOrUnknown(info)),
                         std::nullopt, std::nullopt);
}

std::optional<std::string> Installer::brewPath() {
    return Proc::which("brew");
}

bool Installer::isUsableCaskToken(std::string_view token) {
    if (token.empty() || token.front() == '-') return false;
    for (char c : token) {
        const bool usable = (c >= 'a' && c <= 'z') || isAsciiDigit(c) || c == '-' || c == '_' || c == '.' ||
                            c == '@' || c == '+';
        if (!usable) return false;
    }
    return true;
}

InstallResult Installer::installViaBrew(const std::string& token, const Progress& progress) {
    if (!isUsableCaskToken(token)) throw PelError(ErrorCode::UNS_ARCHIVE_FORMAT, "unusable cask token");
    auto brew = brewPath();
    if (!brew)
        throw PelError(ErrorCode::INT_UNEXPECTED,
                       fmt::format("brew not in PATH — install from {}", kHomebrewSite));
    if (progress) progress("brew install --cask " + token + " --force");

    ProcResult r = Proc::run(*brew, {"install", "--cask", token, "--force"}, kBrewTimeout);
    namespace unicode = platform::unicode;
    if (!r.ok())
        throw PelError(ErrorCode::INT_UNEXPECTED,
                       "brew install failed: " + unicode::trim(unicode::lastCharacters(r.stdErr, 400)));
    std::string tail = unicode::firstCharacters(unicode::trim(unicode::lastCharacters(r.stdOut, 200)), 120);
    return InstallResult(true, "brew install --cask " + token + " ok — " + tail, std::nullopt, std::nullopt);
}

} // namespace pelkit
