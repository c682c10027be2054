#pragma once

// The one report of what a removal left: names from archives and tools may hold line breaks,
// terminal escapes or bytes that are no UTF-8, so every path is escaped before it is written.

#include "Platform/Files.hpp"

#include <filesystem>
#include <string>

namespace pelkit {

// The line that reports `left`, ending in "\n": "pelloran: could not remove <path>: <reason>", or for
// the entry that counts what is not named, "pelloran: could not remove <n> more paths inside <path>
// (the first: <reason>)".
std::string removalReport(const platform::LeftBehind& left);

// platform::removeTree for clean-up that may fail: writes one removalReport line per entry left to
// standard error and never throws; true when nothing is left.
bool removeAndReport(const std::filesystem::path& path);

} // namespace pelkit
