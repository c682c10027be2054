#pragma once

#include "PelKit/Core/Models.hpp"

#include <string>

namespace pelsupport {

// A release with every field set, so that a round trip through the store shows any field it drops.
inline pelkit::RemoteVersion fullRemote() {
    pelkit::RemoteVersion r;
    r.source = pelkit::AppSource::homebrew;
    r.sourceToken = "foo";
    r.version = "2.0,200";
    r.buildVersion = "200";
    r.downloadURL = pelkit::Url::parse("https://example.com/Foo-2.0.zip");
    r.sha256 = std::string(64, 'a');
    r.sizeBytes = 5'000'000'000LL;
    r.minSystemVersion = "14.0";
    r.publishedAt = platform::fromSeconds(1'600'000'000);
    r.notes = "notes";
    r.artifactType = "zip";
    return r;
}

} // namespace pelsupport
