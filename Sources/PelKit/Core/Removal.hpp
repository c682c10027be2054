#pragma once

// The one report of what a removal left: names from archives and tools may hold line breaks,
// terminal escapes or bytes that are no UTF-8, so every path is escaped before it is written.

#include "Platform/Files.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace pelkit {

// `text` with every control character (C0, DEL, C1), line or paragraph separator and backslash
// written as a visible escape ("\n", "\t", "\r", "\\", "\x1b", "\u0085", "\u2028") and every byte
// that is no part of well-formed UTF-8 as "\xNN": one line of valid UTF-8 without control characters.
std::string escapedForReport(std::string_view text);

// The line that reports `left`, ending in "\n": "pelloran: could not remove <path>: <reason>", or for
// the entry that counts what is not named, "pelloran: could not remove <n> more paths inside <path>
// (the first: <reason>)".
std::string removalReport(const platform::LeftBehind& left);

// platform::removeTree for clean-up that may fail: writes one removalReport line per entry left to
// standard error and never throws; true when nothing is left.
bool removeAndReport(const std::filesystem::path& path);

} // namespace pelkit
