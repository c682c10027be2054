// Which failures of an update drop its cached download, so a retry fetches the file afresh.

#include "PelKit/Engine.hpp"

#include "Support/ArchiveBuilder.hpp"
#include "Support/FakeDiskTools.hpp"
#include "Support/FakeInstallTools.hpp"
#include "Support/FooFixture.hpp"
#include "Support/UpdateFixture.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace pelkit;
namespace fs = std::filesystem;
using pelsupport::fooBundle;
using pelsupport::installedVersion;
using pelsupport::kFoo;
using pelsupport::Reply;
using pelsupport::UpdateFixture;
using pelsupport::UpdateRun;

namespace {

// One failure of an update: the code the first run must fail with, and whether the cached download
// must be gone afterwards.
struct EvictionCase {
    std::string name;
    // Publishes the release and sets up the failure; the download is cached as `filename`.
    std::function<RemoteVersion(UpdateFixture&)> setup;
    std::string filename;
    ErrorCode code;
    bool evicted;
};

// Used by GoogleTest to print a case by its name in failure output.
void PrintTo(const EvictionCase& c, std::ostream* os) {
    *os << c.name;
}

// Takes a copy and clears size and hash, so nothing is verified against the feed. The failure then
// has to come from a later step such as format detection or the swap.
RemoteVersion withoutSizeAndHash(RemoteVersion r) {
    r.sizeBytes.reset();
    r.sha256.reset();
    return r;
}

std::vector<EvictionCase> evictionCases() {
    // Used as the body of a download that is really an error page.
    const std::string errorPage = "<html><body>503 Service Unavailable</body></html>\n";
    // Writes the error page under the given name and publishes it with no size or hash. It
    // therefore passes verification and reaches format detection or mounting.
    auto page = [errorPage](UpdateFixture& fx, const std::string& name) {
        pelsupport::writeText(fx.dir / "built" / name, errorPage);
        return withoutSizeAndHash(fx.publish(fx.dir / "built" / name, "/dl/" + name, "2.0"));
    };
    // Failures that lie in the file itself (format, mount, size, hash, Team ID, package signature)
    // expect eviction. The three refusals of the install step expect the copy to be kept.
    return {
        {"ErrorPageOfNoFormat", [=](UpdateFixture& fx) { return page(fx, "Foo.bin"); }, "Foo.bin",
         ErrorCode::UNS_ARCHIVE_FORMAT, true},
        {"ErrorPageNamedZip", [=](UpdateFixture& fx) { return page(fx, "Foo.zip"); }, "Foo.zip",
         ErrorCode::UNS_ARCHIVE_FORMAT, true},
        {"ErrorPageNamedDmg",
         [=](UpdateFixture& fx) {
             // hdiutil fails to attach, so the page named .dmg fails as ENV_MOUNT_FAILED yet is
             // still dropped.
             pelsupport::installFakeHdiutil(fx.tools, {pelsupport::HdiutilMode::attachFails});
             return page(fx, "Foo.dmg");
         },
         "Foo.dmg", ErrorCode::ENV_MOUNT_FAILED, true},
        {"SizeRefused",
         [](UpdateFixture& fx) {
             RemoteVersion r = fx.publish(fx.zipBundle(fooBundle("2.0")), "/dl/Foo.zip", "2.0");
             r.sha256.reset();
             // With the hash cleared and the size doubled, the size check alone refuses the file.
             r.sizeBytes = *r.sizeBytes * 2;
             return r;
         },
         "Foo.zip", ErrorCode::SRC_FEED_MALFORMED, true},
        {"HashRefused",
         [](UpdateFixture& fx) {
             RemoteVersion r = fx.publish(fx.zipBundle(fooBundle("2.0")), "/dl/Foo.zip", "2.0");
             // Sixty-four zeros are a well-formed digest that does not match the file.
             r.sha256 = std::string(64, '0');
             return r;
         },
         "Foo.zip", ErrorCode::SRC_HASH_MISMATCH, true},
        {"TeamIDRefused",
         [](UpdateFixture& fx) {
             RemoteVersion r = fx.publish(fx.zipBundle(fooBundle("2.0")), "/dl/Foo.zip", "2.0");
             // codesign reports a Team ID other than the one expected, so the signed bundle is
             // refused.
             fx.fakes.defaultCodesign(pelsupport::FakeBundleTools::codesignDisplayReply("ZZZZZ99999"));
             return r;
         },
         "Foo.zip", ErrorCode::SEC_TEAMID_MISMATCH, true},
        {"UnsignedPackage",
         [](UpdateFixture& fx) {
             // A package whose pkgutil check reports an untrusted certificate.
             const fs::path pkg =
                 pelsupport::buildPkg(pelsupport::PkgStandIn().withPkgutil(
                                          pelsupport::pkgutilStatus("signed by untrusted certificate")),
                                      fx.dir / "built/Foo.pkg");
             return fx.publish(pkg, "/dl/Foo.pkg", "2.0");
         },
         "Foo.pkg", ErrorCode::SEC_SIGNATURE_INVALID, true},
        {"SwapRefused",
         [](UpdateFixture& fx) {
             // Every file operation other than remove fails with EPERM, so the install step cannot
             // complete.
             fx.setFileOps([](const platform::FileOps::Call& call) -> std::optional<int> {
                 if (call.op != platform::FileOps::Op::remove) return EPERM;
                 return std::nullopt;
             });
             return withoutSizeAndHash(fx.publish(fx.zipBundle(fooBundle("2.0")), "/dl/Foo.zip", "2.0"));
         },
         "Foo.zip", ErrorCode::ENV_NOT_WRITABLE, false},
        {"AdministratorPromptRefused",
         [](UpdateFixture& fx) {
             // The install location is not writable and the administrator prompt is cancelled.
             fx.setWritable(false);
             pelsupport::installDecodingOsascript(fx.tools, {pelsupport::OsascriptMode::cancel});
             return withoutSizeAndHash(fx.publish(fx.zipBundle(fooBundle("2.0")), "/dl/Foo.zip", "2.0"));
         },
         "Foo.zip", ErrorCode::ENV_NOT_WRITABLE, false},
        {"PackagePromptRefused",
         [](UpdateFixture& fx) {
             // The package's administrator prompt is cancelled, so the package itself is never
             // judged.
             pelsupport::installDecodingOsascript(fx.tools, {pelsupport::OsascriptMode::cancel});
             const fs::path pkg = pelsupport::buildPkg(pelsupport::PkgStandIn(), fx.dir / "built/Foo.pkg");
             return fx.publish(pkg, "/dl/Foo.pkg", "2.0");
         },
         "Foo.pkg", ErrorCode::ENV_NOT_WRITABLE, false},
    };
}

class EngineUpdateEviction : public ::testing::TestWithParam<EvictionCase> {};

// Runs each case twice against the same fixture and counts the server's requests for the download
// in between.
TEST_P(EngineUpdateEviction, OnlyAFailureOfTheFileItselfDropsTheCachedCopy) {
    const EvictionCase& c = GetParam();
    UpdateFixture f;
    const InstalledApp app = f.installApp(fooBundle("1.0"));
    const RemoteVersion remote = c.setup(f);
    // The request path the server records for this download.
    const std::string path = remote.downloadURL->path();

    // The first run must fail with the case's code.
    const UpdateRun first = f.update(app, remote);
    ASSERT_TRUE(first.pelError()) << "update did not fail with a PelError";
    EXPECT_EQ(first.pelError()->code(), c.code) << first.pelError()->message();
    // The cached file exists exactly when the case does not evict it.
    EXPECT_EQ(fs::exists(f.cacheFile(kFoo, "2.0", c.filename)), !c.evicted);

    // The retry downloads afresh only when the copy was dropped.
    const std::size_t requests = f.server.requests(path).size();
    // The retry's outcome is not checked; only whether it fetched the file again.
    f.update(app, remote);
    EXPECT_EQ(f.server.requests(path).size(), requests + (c.evicted ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Each, EngineUpdateEviction, ::testing::ValuesIn(evictionCases()),
                         [](const auto& info) { return info.param.name; });

// A single bad reply must not stick in the cache when the feed gives nothing to verify against.
TEST(EngineUpdateEviction, AnErrorPageServedOnceNoLongerBlocksEveryRetry) {
    // A feed without size and hash: the cache would serve any copy for a day.
    UpdateFixture f;
    const InstalledApp app = f.installApp(fooBundle("1.0"));
    const fs::path zip = f.zipBundle(fooBundle("2.0"));
    const RemoteVersion remote = withoutSizeAndHash(f.publish(zip, "/dl/Foo.zip", "2.0"));
    // The server answers the first request with an HTML page and the second with the real zip.
    f.server.script("/dl/Foo.zip", {Reply::ok("<html>try again later</html>\n"), Reply::fromFile(zip)});

    // The page fails format detection, and that failure drops it from the cache.
    EXPECT_EQ(f.update(app, remote).pelError()->code(), ErrorCode::UNS_ARCHIVE_FORMAT);
    const UpdateRun retry = f.update(app, remote);
    ASSERT_TRUE(retry.result);
    EXPECT_EQ(installedVersion(app), "2.0");
    // Two requests, one per run: the retry fetched the zip instead of reusing the page.
    EXPECT_EQ(f.server.requests("/dl/Foo.zip").size(), 2u);
}

} // namespace
