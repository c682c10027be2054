/*
 * Turns each entry that platform::removeTree leaves behind into one escaped line on standard
 * error, and wraps the removal so a failing clean-up is reported instead of throwing. The path and
 * the error message both go through escapedForReport, since either may carry bytes that would
 * break the line or the terminal.
 */
#include "PelKit/Core/Removal.hpp"

#include "Platform/Unicode.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <vector>

namespace pelkit {

std::string removalReport(const platform::LeftBehind& left) {
    const std::string path = platform::unicode::escapedForReport(left.path.native());
    const std::string reason = platform::unicode::escapedForReport(left.error.message());
    // An entry with a positive `more` stands for paths not named one by one: its path is the
    // folder holding them.
    if (left.more > 0)
        return fmt::format("pelloran: could not remove {} more paths inside {} (the first: {})\n", left.more,
                           path, reason);
    return fmt::format("pelloran: could not remove {}: {}\n", path, reason);
}

bool removeAndReport(const std::filesystem::path& path) {
    try {
        const std::vector<platform::LeftBehind> left = platform::removeTree(path);
        for (const platform::LeftBehind& l : left)
            std::fputs(removalReport(l).c_str(), stderr);
        // The lines above are written whether or not anything was left.
        return left.empty();
    } catch (const std::exception&) {
        return false; // out of memory: what stays is tried again by the next clean-up
    }
}

} // namespace pelkit
