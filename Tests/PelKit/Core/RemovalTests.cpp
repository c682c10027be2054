#include "PelKit/Core/Removal.hpp"

#include "Platform/Unicode.hpp"
#include "Support/TempDir.hpp"
#include "Support/UnprivilegedChild.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(Removal, EscapesControlCharactersAndBytesThatAreNoUtf8) {
    struct Case {
        std::string name;
        std::string escaped;
    };
    const std::vector<Case> cases = {
        {"Foo.app/Contents/Info.plist", "Foo.app/Contents/Info.plist"},
        {"Caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8d\x8e", "Caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8d\x8e"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"\x1b[2J\x07\x7f", "\\x1b[2J\\x07\\x7f"},
        {std::string("nul\0here", 8), "nul\\x00here"},
        {"back\\slash\\n", "back\\\\slash\\\\n"},
        {"C1 \xc2\x85 \xc2\x9b", "C1 \\u0085 \\u009b"},
        {"line \xe2\x80\xa8 paragraph \xe2\x80\xa9", "line \\u2028 paragraph \\u2029"},
        {"stray \xff \x80", "stray \\xff \\x80"},
        {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"past the last \xf4\x90\x80\x80", "past the last \\xf4\\x90\\x80\\x80"},
        {"cut off \xe2\x80", "cut off \\xe2\\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(pelkit::escapedForReport(c.name), c.escaped);
    }
}

// Whatever bytes a name holds, its report is one line of valid UTF-8 without control characters,
// and no two names read the same.
TEST(Removal, TheReportOfAnyNameIsOneLineOfValidUtf8) {
    std::mt19937 random(20261213);
    // Bytes that make trouble come often: line breaks, escapes, lead and continuation bytes.
    const std::string tricky = "\n\r\t\x1b\\\x7f\x80\x85\xa8\xbf\xc2\xc0\xe0\xe2\xed\xef\xf0\xf4\xf5\xff/";
    std::map<std::string, std::string> seen; // escaped -> name
    for (int n = 0; n < 20000; ++n) {
        std::string name;
        const int length = static_cast<int>(random() % 24);
        for (int i = 0; i < length; ++i) {
            const unsigned pick = random() % 4;
            name += pick == 0 ? tricky[random() % tricky.size()] : static_cast<char>(random() % 256);
        }
        const platform::LeftBehind left{fs::path("/tmp/tree/" + name),
                                        std::error_code(EACCES, std::generic_category())};
        const std::string report = pelkit::removalReport(left);
        SCOPED_TRACE(report);
        ASSERT_EQ(report.rfind("pelloran: could not remove /tmp/tree/", 0), 0u);
        ASSERT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
        ASSERT_EQ(report.back(), '\n');
        const std::string line = report.substr(0, report.size() - 1);
        ASSERT_TRUE(platform::unicode::isValidUtf8(line));
        ASSERT_FALSE(platform::unicode::hasControlCharacter(line));
        ASSERT_EQ(line.find("\xe2\x80\xa8"), std::string::npos);
        ASSERT_EQ(line.find("\xe2\x80\xa9"), std::string::npos);
        const std::string escaped = pelkit::escapedForReport(name);
        const auto [it, fresh] = seen.emplace(escaped, name);
        ASSERT_TRUE(fresh || it->second == name) << "two names read the same";
    }
}

TEST(Removal, TheEntryThatCountsTheRestSaysHowMany) {
    const platform::LeftBehind counted{"/tmp/tree\n", std::error_code(EACCES, std::generic_category()), 7};
    EXPECT_EQ(pelkit::removalReport(counted),
              "pelloran: could not remove 7 more paths inside /tmp/tree\\n (the first: Permission denied)\n");
}

// A name from an archive that holds a line break cannot pass for a report of another path.
TEST(Removal, RemoveAndReportWritesOneEscapedLinePerPathLeft) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can put a folder of another user into the tree";
    const pelsupport::UnprivilegedDir dir;
    const fs::path tree = dir / "tree";
    const std::string forged = "x\npelloran: could not remove /etc/passwd: Permission denied";
    const std::string wiping = "\x1b[2Jwiped";
    const auto made = pelsupport::runUnprivileged([&] {
        fs::create_directories(tree / "mine");
        return 0;
    });
    ASSERT_EQ(made.exitCode, 0) << made.standardError;
    pelsupport::writeText(tree / "theirs" / forged, "x");
    pelsupport::writeText(tree / "theirs" / wiping, "x");

    const auto end = pelsupport::runUnprivileged([&] { return pelkit::removeAndReport(tree) ? 1 : 0; });
    EXPECT_EQ(end.exitCode, 0);
    std::vector<std::string> lines;
    std::istringstream in(end.standardError);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    const std::string theirs = (tree / "theirs").string();
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "pelloran: could not remove " + theirs + "/\\x1b[2Jwiped: Permission denied",
                  "pelloran: could not remove " + theirs +
                      "/x\\npelloran: could not remove /etc/passwd: Permission denied: Permission denied",
              }));
    EXPECT_FALSE(fs::exists(tree / "mine"));
}

} // namespace
