// Names from a feed or catalogue as one component of a path, as a folder (the download cache's and
// the backups' bundle and version folders) and as a file: the same name side by side, since the two
// differ only where a name would otherwise address a folder.

#include "PelKit/Core/SafeNames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelkit {
namespace {

// Neither names a folder of its own nor reaches past its component.
bool isOneComponent(const std::string& name) {
    return name != "" && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

TEST(SafeNames, EachNameBecomesOneComponentOfAPath) {
    using std::string_literals::operator""s;
    struct Case {
        std::string name, asFolder, asFile;
    };
    const std::vector<Case> cases = {
        {"com.example.App", "com.example.App", "com.example.App"},
        {"App 2.0.dmg", "App 2.0.dmg", "App 2.0.dmg"},
        {"2.0/beta", "2.0_beta", "2.0_beta"},
        {"/", "_", "_"},
        {"./", "._", "._"},
        // A folder component holds no "..", taken left to right; a file name only is not "..".
        {"1..2", "1_2", "1..2"},
        {"...", "_.", "..."},
        {"....", "__", "...."},
        {"a/..b", "a__b", "a_..b"},
        {"x/..", "x__", "x_.."},
        {"../../etc", "____etc", ".._.._etc"},
        // What would name the folder itself or the one above.
        {"..", "_", "download.bin"},
        {".", "unknown", "download.bin"},
        {"", "unknown", "download.bin"},
        // A NUL would end the path there: "..\0" would still address the folder above.
        {"..\0"s, "__", ".._"},
        {"\0"s, "_", "_"},
        {"com\0.."s, "com__", "com_.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.name + "\"");
        EXPECT_EQ(safePathComponent(c.name), c.asFolder);
        EXPECT_EQ(safeFileName(c.name), c.asFile);
        EXPECT_TRUE(isOneComponent(safePathComponent(c.name)));
        EXPECT_TRUE(isOneComponent(safeFileName(c.name)));
    }
}

} // namespace
} // namespace pelkit
