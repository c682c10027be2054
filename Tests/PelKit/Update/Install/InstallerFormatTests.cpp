/*
 * Checks that each Installer::Format value converts to its raw name and back, and that
 * fromRawValue gives no value for any text that does not match exactly, whether it differs in
 * case, is empty or has a trailing blank.
 */
#include "PelKit/Update/Install/Installer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace pelkit;
using Format = Installer::Format;

TEST(InstallerFormat, RawValuesRoundTripAndAnythingElseGivesNone) {
    const std::vector<std::pair<Format, std::string>> cases = {
        {Format::zip, "zip"}, {Format::dmg, "dmg"}, {Format::targz, "targz"},
        {Format::tbz, "tbz"}, {Format::pkg, "pkg"}, {Format::unknown, "unknown"}};
    for (const auto& [format, raw] : cases) {
        EXPECT_EQ(rawValue(format), raw);
        EXPECT_EQ(fromRawValue<Format>(raw), format);
    }
    for (std::string raw : {"ZIP", "", "tar.gz", "zip "})
        EXPECT_EQ(fromRawValue<Format>(raw), std::nullopt) << raw;
}
