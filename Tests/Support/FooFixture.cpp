/*
 * Builds the Foo bundles and trees the update tests use, installs Foo 1.0 into an UpdateFixture
 * and publishes Foo 2.0 zipped. Every bundle comes from fooBundle, so the identifier, name and
 * version fields agree.
 */
#include "Support/FooFixture.hpp"

#include "Support/TempDir.hpp"

namespace pelsupport {

BundleBuilder fooBundle(const std::string& version, const std::string& build) {
    return BundleBuilder("Foo.app").bundleID(kFoo).name("Foo").shortVersion(version).buildVersion(build);
}

std::filesystem::path fooTree(const std::filesystem::path& tree, std::int64_t zeros) {
    const std::filesystem::path app = fooBundle("2.0").build(tree);
    // The zeros sit inside the app, so the tree packs small but unpacks to `zeros` bytes. The
    // function returns the tree, not the app.
    writeText(app / "Contents/Resources/zeros.bin", std::string(static_cast<std::size_t>(zeros), '\0'));
    return tree;
}

pelkit::InstalledApp installFoo(UpdateFixture& fx) {
    return fx.installApp(fooBundle("1.0"));
}

pelkit::RemoteVersion publishedFoo(UpdateFixture& fx, const std::string& path) {
    return fx.publish(fx.zipBundle(fooBundle("2.0")), path, "2.0");
}

void passThroughTar(FakeTools& tools) {
    // exec makes the call's output and status those of the real tar, after the fake has logged the
    // call.
    tools.installScript("tar", "exec '" + *FakeTools::realTool("tar") + "' \"$@\"\n");
}

} // namespace pelsupport
