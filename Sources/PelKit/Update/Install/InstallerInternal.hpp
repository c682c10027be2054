#pragma once

// Pieces of the installer that only its own sources (and their tests) use: reading hdiutil's
// answer and finding the payload in what was unpacked.

#include "PelKit/Core/Models.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pelkit::install_detail {

// The first "mount-point" of "system-entities" that is a non-empty string.
std::optional<std::string> parseMountPoint(const std::string& hdiutilPlist);

// A bundle or package at the top of `folder`, else one folder below; only items that resolve to a
// place inside `folder` count. Throws UNS_ARCHIVE_FORMAT when there is none.
Url findApp(const Url& folder);

// Direct, non-hidden entries named "*.app" (case-sensitive) or "*.pkg" (any case), in listing
// order. An entry counts only when it resolves (links followed) to a place inside `within`; a
// folder that cannot be listed gives nothing.
std::vector<Url> shallowApps(const Url& folder, const Url& within);
std::vector<Url> shallowPkgs(const Url& folder, const Url& within);

} // namespace pelkit::install_detail
