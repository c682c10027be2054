#pragma once

// Foo, the application the update tests install and publish: its identifier, its bundle at any
// version, a tree of it that packs small and unpacks large, and tar logging its calls while the
// real tool does the work.

#include "PelKit/Core/Models.hpp"
#include "Support/BundleBuilder.hpp"
#include "Support/FakeTools.hpp"
#include "Support/UpdateFixture.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace pelsupport {

inline constexpr const char* kFoo = "com.example.foo";

// Foo.app at `version`, build `build`.
BundleBuilder fooBundle(const std::string& version, const std::string& build = "1");

// `tree` holding Foo 2.0 with `zeros` bytes of zeros in its resources: a few kilobytes packed.
std::filesystem::path fooTree(const std::filesystem::path& tree, std::int64_t zeros);

// Foo 1.0 installed.
pelkit::InstalledApp installFoo(UpdateFixture& fx);

// Foo 2.0 zipped and published at `path`.
pelkit::RemoteVersion publishedFoo(UpdateFixture& fx, const std::string& path = "/dl/Foo.zip");

// tar becomes a script that runs the real one, so each call is logged.
void passThroughTar(FakeTools& tools);

} // namespace pelsupport
