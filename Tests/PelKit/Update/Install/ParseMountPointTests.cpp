/*
 * Tests `install_detail::parseMountPoint` on `hdiutil` attach output, a property list whose
 * top-level dictionary holds a `system-entities` array. The expected result is the mount point of
 * the first entity dictionary whose `mount-point` is a non-empty string, and `std::nullopt` when
 * there is none. Each case is built from two small helpers, so only the entity bodies differ from
 * case to case.
 */
#include "PelKit/Update/Install/InstallerInternal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace pelkit;

// hdiutil's attach output: a property list of the attached entities.
TEST(ParseMountPoint, FirstEntityWithANonEmptyStringMountPoint) {
    // Wraps raw entity XML in the `system-entities` array of a complete plist document; passing ""
    // gives an empty array.
    auto plist = [](const std::string& entities) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>system-entities</key><array>" +
               entities + "</array></dict></plist>\n";
    };
    auto entity = [](const std::string& body) { return "<dict>" + body + "</dict>"; };
    // An entity with only a device entry has no mount point. The first case puts one before the
    // partition, so the parser must step past it.
    const std::string dev = "<key>dev-entry</key><string>/dev/disk4</string>";
    struct Case {
        std::string what;
        std::string text;
        std::optional<std::string> expected;
    };
    // Later cases break the document's shape (not an array, an array at the top level, truncated
    // text, empty input), and each must yield `std::nullopt` rather than throw.
    const std::vector<Case> cases = {
        {"whole disk, then partition",
         plist(entity(dev) + entity(dev + "<key>mount-point</key><string>/tmp/dmg.A</string>")),
         "/tmp/dmg.A"},
        {"empty mount point skipped",
         plist(entity("<key>mount-point</key><string></string>") +
               entity("<key>mount-point</key><string>/Volumes/B</string>")),
         "/Volumes/B"},
        {"non-string mount point skipped",
         plist(entity("<key>mount-point</key><integer>3</integer>") +
               entity("<key>mount-point</key><string>/Volumes/C</string>")),
         "/Volumes/C"},
        {"non-dictionary entity skipped",
         plist("<string>x</string>" + entity("<key>mount-point</key><string>/Volumes/D</string>")),
         "/Volumes/D"},
        {"no mount point", plist(entity(dev) + entity(dev)), std::nullopt},
        {"no entities", plist(""), std::nullopt},
        {"entities not an array",
         "<plist version=\"1.0\"><dict><key>system-entities</key><string>x</string></dict></plist>",
         std::nullopt},
        {"top level an array", "<plist version=\"1.0\"><array/></plist>", std::nullopt},
        {"garbage", "hdiutil: attached <dict>", std::nullopt},
        {"empty", "", std::nullopt},
    };
    // `c.what` is printed on failure so a broken case can be named.
    for (const auto& c : cases)
        EXPECT_EQ(install_detail::parseMountPoint(c.text), c.expected) << c.what;
}
