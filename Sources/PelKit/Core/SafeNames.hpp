#pragma once

// Names from a feed or catalogue made safe to be one component of a path: the download cache and
// the backup copies both file things under a bundle identifier and a version.

#include <string>
#include <string_view>

namespace pelkit {

// A folder component: every "/" (and NUL) becomes "_", then every ".." (non-overlapping, left to
// right) becomes "_"; what is then "" or "." becomes "unknown".
std::string safePathComponent(std::string_view text);

// A file component: every "/" (and NUL) becomes "_"; a name that is then "", "." or ".." (which
// would address a folder) becomes "download.bin".
std::string safeFileName(std::string_view filename);

} // namespace pelkit
