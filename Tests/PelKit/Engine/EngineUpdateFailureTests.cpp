/*
 * Drives one failing update per case in a table and checks what every failure leaves behind. The
 * run ends with an error and no result, and the progress texts stop where the case says. The
 * journal holds exactly one install_result and telemetry exactly one report, both with the case's
 * code and message. No work folder or change to the installed copy remains. Each setup prepares
 * the fixture; the cancellation case also wires the stop_source whose token the test hands to the
 * update. Failures that are not PelErrors are expected as INT_UNEXPECTED carrying the exception's
 * own text, reported with only the internal-bug tags.
 */
#include "PelKit/Engine.hpp"

#include "PelKit/Discovery/BundleReader.hpp"
#include "PelKit/Update/DownloadCache.hpp"
#include "Platform/Errors.hpp"
#include "Platform/Sha256.hpp"
#include "Support/ArchiveBuilder.hpp"
#include "Support/FakeInstallTools.hpp"
#include "Support/FakeVerifyTools.hpp"
#include "Support/FooFixture.hpp"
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
using pelsupport::fooBundle;
using pelsupport::kFoo;
using pelsupport::Reply;
using pelsupport::UpdateFixture;
using pelsupport::UpdateRun;

using pelsupport::errorText;
using pelsupport::publishedFoo;

namespace {

// One failing update and everything the shared test expects of it.
struct FailureCase {
    std::string name;
    // Prepares the fixture and returns the release to install.
    std::function<RemoteVersion(UpdateFixture& fx, std::stop_source& stop)> setup;
    // The code in its journalled string form, also compared with the telemetry report's raw value.
    std::string code;
    std::string message; // exact, or with a trailing '*' a prefix
    // When false, the message must equal the exception's own description and the report carries
    // only the internal-bug tags.
    bool pelError;
    std::vector<std::string> texts; // the progress texts, exactly
    // Checks the dynamic type of the error the run captured.
    std::function<void(const std::exception_ptr&)> checkType;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

// Rethrows the captured exception. It passes when the exception is an E or derived from it, and
// any other type adds a failure.
template <class E> std::function<void(const std::exception_ptr&)> thrownAs() {
    return [](const std::exception_ptr& e) {
        try {
            std::rethrow_exception(e);
        } catch (const E&) {
            SUCCEED();
        } catch (...) {
            ADD_FAILURE() << "another exception type";
        }
    };
}

// The cases cover every stage of an update, from the feed to the swap and the Homebrew hand-off.
std::vector<FailureCase> failureCases() {
    std::vector<FailureCase> cases;
    cases.push_back({"NoDownloadURL",
                     [](UpdateFixture& fx, std::stop_source&) {
                         RemoteVersion r = publishedFoo(fx);
                         // With no URL the update is refused before any progress text.
                         r.downloadURL.reset();
                         return r;
                     },
                     "UNS_ARCHIVE_FORMAT",
                     "no download URL",
                     true,
                     {},
                     thrownAs<PelError>()});
    cases.push_back({"DiskFull",
                     [](UpdateFixture& fx, std::stop_source&) {
                         // A 5000-byte download needs room for three copies: 3 × 5000 = 15000
                         // against 1000 free. It is refused at pre-flight, before downloading.
                         fx.freeBytes = 1000;
                         RemoteVersion r = publishedFoo(fx);
                         r.sizeBytes = 5000;
                         return r;
                     },
                     "ENV_DISK_FULL",
                     "need ~15000 bytes free, have 1000",
                     true,
                     {"Pre-flight"},
                     thrownAs<PelError>()});
    cases.push_back({"NotFound",
                     [](UpdateFixture& fx, std::stop_source&) {
                         RemoteVersion r = publishedFoo(fx);
                         // The server answers 404 with the body "gone"; the message only has to
                         // start with the status.
                         fx.server.script("/dl/Foo.zip", {Reply::withStatus(404, "gone")});
                         return r;
                     },
                     "NET_HTTP_5XX",
                     "download 404 *",
                     true,
                     {"Pre-flight", "Downloading Foo (0.0 MB)"},
                     thrownAs<PelError>()});
    cases.push_back({"UnknownFormat",
                     [](UpdateFixture& fx, std::stop_source&) {
                         // Content with no archive signature under an unknown extension.
                         pelsupport::writeText(fx.dir / "built/Foo.bin", "no archive at all");
                         return fx.publish(fx.dir / "built/Foo.bin", "/dl/Foo.bin", "2.0");
                     },
                     "UNS_ARCHIVE_FORMAT",
                     "unknown archive format: Foo.bin",
                     true,
                     {"Pre-flight", "Downloading Foo (0.0 MB)", "Extracting 0.0 MB"},
                     thrownAs<PelError>()});
    cases.push_back({"VerificationAbort",
                     [](UpdateFixture& fx, std::stop_source&) {
                         RemoteVersion r = publishedFoo(fx);
                         // The doubled size is refused once the download has arrived, before
                         // extraction.
                         r.sizeBytes = *r.sizeBytes * 2;
                         return r;
                     },
                     "SRC_FEED_MALFORMED",
                     "size mismatch *",
                     true,
                     {"Pre-flight", "Downloading Foo (0.0 MB)"},
                     thrownAs<PelError>()});
    cases.push_back({"RefusedSwap",
                     [](UpdateFixture& fx, std::stop_source&) {
                         // exchange and rename fail with EPERM, so the update fails at the swap
                         // after every earlier step has passed.
                         fx.setFileOps([](const platform::FileOps::Call& call) -> std::optional<int> {
                             if (call.op == platform::FileOps::Op::exchange ||
                                 call.op == platform::FileOps::Op::rename)
                                 return EPERM;
                             return std::nullopt;
                         });
                         return publishedFoo(fx);
                     },
                     "ENV_NOT_WRITABLE",
                     "macOS App Management permission required*",
                     true,
                     {"Pre-flight", "Downloading Foo (0.0 MB)", "Extracting 0.0 MB",
                      "Verifying signature + Team ID", "Installing (atomic swap)"},
                     thrownAs<PelError>()});
    cases.push_back({"CacheStoreBlocked",
                     [](UpdateFixture& fx, std::stop_source&) {
                         // A regular file where the version folder belongs.
                         pelsupport::writeText(fx.homeDir() / ".cache/pel/downloads/com.example.foo/2.0",
                                               "x");
                         // Storing the download fails with a std::filesystem error rather than a
                         // PelError.
                         return publishedFoo(fx);
                     },
                     "INT_UNEXPECTED",
                     "filesystem error: *",
                     false,
                     {"Pre-flight", "Downloading Foo (0.0 MB)"},
                     thrownAs<fs::filesystem_error>()});
    cases.push_back({"CancelledTransfer",
                     [](UpdateFixture& fx, std::stop_source& stop) {
                         // 200000 bytes appear as "0.2 MB": 200000 / 1048576 is about 0.19, which
                         // rounds to 0.2.
                         std::string bytes(200'000, '\0');
                         for (std::size_t i = 0; i < bytes.size(); ++i)
                             bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
                         pelsupport::writeText(fx.dir / "built/Big.zip", bytes);
                         RemoteVersion r = fx.publish(fx.dir / "built/Big.zip", "/dl/Big.zip", "2.0");
                         Reply stall = Reply::fromFile(fx.dir / "built/Big.zip");
                         // The server stalls after 30000 bytes. The callback requests a stop once
                         // 30000 have arrived, so cancellation, not a timeout, ends the transfer.
                         stall.stallAfter = 30'000;
                         fx.server.script("/dl/Big.zip", {stall});
                         fx.onBytes = [&stop](std::int64_t got, std::int64_t) {
                             if (got >= 30'000) stop.request_stop();
                         };
                         return r;
                     },
                     "INT_UNEXPECTED",
                     "cancelled",
                     false,
                     {"Pre-flight", "Downloading Foo (0.2 MB)"},
                     thrownAs<platform::Cancelled>()});
    cases.push_back({"HandOffFailed",
                     [](UpdateFixture& fx, std::stop_source&) {
                         // brew exits 1 with this error text. The source token and installer
                         // artifact make the update hand off to Homebrew, whose stderr line
                         // becomes the message.
                         pelsupport::installFakeBrew(fx.tools, pelsupport::FakeReply().withStatus(1).withErr(
                                                                   "Error: Cask 'foo' is unavailable\n"));
                         RemoteVersion r = publishedFoo(fx);
                         r.sourceToken = "foo";
                         r.artifactType = "installer";
                         return r;
                     },
                     "INT_UNEXPECTED",
                     "brew install failed: Error: Cask 'foo' is unavailable",
                     true,
                     {"Handing off to Homebrew (artifact=installer)", "brew install --cask foo --force"},
                     thrownAs<PelError>()});
    return cases;
}

class EngineUpdateFailure : public ::testing::TestWithParam<FailureCase> {};

// Every case shares one set of checks: one failure, recorded once in the journal and once in
// telemetry, with nothing changed or left behind.
TEST_P(EngineUpdateFailure, IsRecordedOnceAndLeavesTheInstalledCopyAsItWas) {
    const FailureCase& c = GetParam();
    UpdateFixture fx;
    const InstalledApp installed = fx.installApp(fooBundle("1.0"));
    const auto before = UpdateFixture::snapshot(installed.path.filePath());
    std::stop_source stop;
    const RemoteVersion remote = c.setup(fx, stop);

    // The stop token lets the cancellation case end the transfer from its progress callback.
    const UpdateRun run = fx.update(installed, remote, false, stop.get_token());
    ASSERT_TRUE(run.error) << "update succeeded";
    ASSERT_FALSE(run.result);
    c.checkType(run.error);
    EXPECT_EQ(run.texts, c.texts);

    const auto results = fx.events("install_result");
    ASSERT_EQ(results.size(), 1u);
    const Json& result = results[0];
    EXPECT_EQ(result.size(), 5u) << result.dump(); // bundleID, success, code, message, event
    EXPECT_EQ(result["bundleID"], kFoo);
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["code"], c.code);
    const std::string message = result["message"].get<std::string>();
    // A trailing '*' turns the expected message into a prefix.
    if (c.message.ends_with('*')) {
        EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 1))) << message;
    } else {
        EXPECT_EQ(message, c.message);
    }
    if (!c.pelError) {
        EXPECT_EQ(message, errorText(run)); // the error's own description
    }

    // Exactly one telemetry report, with the journalled code and message.
    const auto reports = fx.telemetry->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(rawValue(reports[0].error.code()), c.code);
    EXPECT_EQ(reports[0].error.message(), message);
    // PelErrors are tagged with the installed and remote versions.
    if (c.pelError) {
        EXPECT_EQ(reports[0].tags.at("installed"), "1.0");
        EXPECT_EQ(reports[0].tags.at("remote"), "2.0");
        EXPECT_EQ(run.pelError()->message(), message);
    } else {
        // Reported as the application's own internal error, with no extra tags.
        EXPECT_EQ(reports[0].tags,
                  (Tags{{"code", "INT_UNEXPECTED"}, {"class", "internalBug"}, {"bundleID", kFoo}}));
    }

    // Every temporary work folder was removed, even on failure.
    EXPECT_TRUE(fx.workDirs().empty());
    // The installed copy matches its snapshot from before the update.
    EXPECT_EQ(UpdateFixture::snapshot(installed.path.filePath()), before);
}

INSTANTIATE_TEST_SUITE_P(Each, EngineUpdateFailure, ::testing::ValuesIn(failureCases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
