#pragma once

#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/Models.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelkit {

class Journal;

// One verification step as it ran.
struct VerifyStep {
    std::string
        name; // "size", "sha256", "extract", "signature", "teamID", "gatekeeper", "bundleID", "versionSanity"
    bool passed = false;
    std::string detail;

    bool operator==(const VerifyStep&) const = default;
};

// The outcome of one verification; an aborted run carries its code and message.
struct VerifyResult {
    std::vector<VerifyStep> steps;
    std::optional<Url> extractedApp; // the verified bundle; none when aborted
    bool aborted = false;
    std::optional<ErrorCode> abortCode;
    std::optional<std::string> abortMessage;
};

// What the download check (Verifier::verifyDownload) answered for one downloaded file. Only the
// check makes one, so the bundle's steps, which go on from it, never take a file nobody checked.
class CheckedDownload {
public:
    // The "size" and "sha256" steps, and the abort when the file is not the published one.
    const VerifyResult& result() const { return result_; }
    bool aborted() const { return result_.aborted; }

private:
    friend class Verifier;
    explicit CheckedDownload(VerifyResult result) : result_(std::move(result)) {}

    VerifyResult result_;
};

// Decides whether an extracted download may replace an installed bundle.
class Verifier {
public:
    Verifier() = delete;

    static constexpr double spctlTimeoutSeconds = 60;

    // The "size" step's test: |actual - expected| / expected strictly below 1 %. An expected size
    // below 1 matches nothing.
    static bool sizeMatches(std::int64_t actual, std::int64_t expected);
    // The largest size that matches `expected` (0 when none does), held to the 64-bit range.
    static std::int64_t largestMatchingSize(std::int64_t expected);

    // Steps 1 and 2 ("size" and "sha256") over the downloaded file alone: whether it is the file
    // the source published. Every download passes here before it is unpacked, attached or installed
    // as a package. The result's `extractedApp` stays empty. `knownSHA256` is the download's digest
    // when the caller already has it (hashed as it was received); the file is then not read again.
    // Never throws and changes no file.
    static CheckedDownload verifyDownload(const Url& downloadedFile, std::optional<std::int64_t> expectedSize,
                                          const std::optional<std::string>& expectedSHA256,
                                          const std::optional<std::string>& knownSHA256 = std::nullopt);

    // The steps after the download's own (3 to 8), over the bundle extracted from the file that
    // `downloadChecked` vouches for; they follow its steps in the result, and the file is not
    // looked at again. An aborted `downloadChecked` is answered as it is, and no tool runs. Stops
    // at the first failing step that guards safety or integrity; the Gatekeeper assessment is
    // recorded only. Never throws and changes no file.
    static VerifyResult verify(CheckedDownload downloadChecked, const Url& extractedApp,
                               const InstalledApp& installed, const RemoteVersion& remote,
                               const std::optional<OverrideEntry>& overrides);

    // Every step in one call: `verifyDownload`, then the overload above. Its parameters are fixed by
    // the interface. `journal` is accepted but not written to: the engine records the steps.
    static VerifyResult verify(const Url& downloadedFile, const Url& extractedApp,
                               std::optional<std::int64_t> expectedSize,
                               const std::optional<std::string>& expectedSHA256,
                               const InstalledApp& installed, const RemoteVersion& remote,
                               const std::optional<OverrideEntry>& overrides, Journal* journal,
                               const std::optional<std::string>& knownSHA256 = std::nullopt);
};

} // namespace pelkit
