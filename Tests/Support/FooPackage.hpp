#pragma once

// Foo's package as the engine tests publish it: bare or inside a disk image or a zip.

#include "PelKit/Core/Models.hpp"
#include "Support/BundleBuilder.hpp"
#include "Support/FakeInstallTools.hpp"
#include "Support/FooFixture.hpp"
#include "Support/UpdateFixture.hpp"

#include <filesystem>
#include <string>

namespace pelsupport {

// Foo's package, published as `advertised` as it is ("") or inside "Foo.dmg" or "Foo.zip"; it
// rewrites the installed Info.plist to that of `leaves`.
inline pelkit::RemoteVersion publishFooPackage(UpdateFixture& fx, const pelkit::InstalledApp& installed,
                                               const std::string& container,
                                               const BundleBuilder& leaves = fooBundle("2.0"),
                                               const std::string& advertised = "2.0") {
    const std::filesystem::path plist =
        std::filesystem::path(installed.path.filePath()) / "Contents/Info.plist";
    const std::filesystem::path pkg =
        buildPkg(PkgStandIn().withInstall(PkgInstallAction().writing(plist, leaves.infoPlistBytes())),
                 fx.dir / "pkg/Foo.pkg");
    const std::filesystem::path file = container.empty()        ? pkg
                                       : container == "Foo.zip" ? fx.zipFile(pkg, container)
                                                                : fx.diskImageFile(pkg, container);
    return fx.publish(file, "/dl/" + file.filename().string(), advertised);
}

} // namespace pelsupport
