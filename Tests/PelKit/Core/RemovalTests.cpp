/*
 * Checks how paths that could not be removed are reported. Each report is one line starting
 * "pelloran: could not remove", with the name escaped so that any bytes give valid UTF-8 without
 * control characters. A counted entry says how many more paths stayed inside a folder. A real
 * removal, run unprivileged, reports one escaped line for each file it could not remove and still
 * removes its own folder.
 */
#include "PelKit/Core/Removal.hpp"

#include "Platform/Unicode.hpp"
#include "Support/TempDir.hpp"
#include "Support/TroublesomeNames.hpp"
#include "Support/UnprivilegedChild.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Whatever bytes a name holds, its report is one line of valid UTF-8 without control characters.
TEST(Removal, TheReportOfAnyNameIsOneLineOfValidUtf8) {
    // A fixed seed makes the 20000 generated names the same on every run.
    std::mt19937 random(20261213);
    for (int n = 0; n < 20000; ++n) {
        const std::string name = pelsupport::troublesomeName(random);
        const platform::LeftBehind left{fs::path("/tmp/tree/" + name),
                                        std::error_code(EACCES, std::generic_category())};
        const std::string report = pelkit::removalReport(left);
        SCOPED_TRACE(report);
        // rfind at position 0 tests only for a prefix.
        ASSERT_EQ(report.rfind("pelloran: could not remove /tmp/tree/", 0), 0u);
        // Exactly one newline, and the next assertion puts it at the end, so an escaped name never
        // adds a line break.
        ASSERT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
        ASSERT_EQ(report.back(), '\n');
        const std::string line = report.substr(0, report.size() - 1);
        ASSERT_TRUE(platform::unicode::isValidUtf8(line));
        ASSERT_FALSE(platform::unicode::hasControlCharacter(line));
        // Two further byte sequences are rejected as well, beyond what hasControlCharacter finds.
        ASSERT_EQ(line.find("\xe2\x80\xa8"), std::string::npos);
        ASSERT_EQ(line.find("\xe2\x80\xa9"), std::string::npos);
    }
}

TEST(Removal, TheEntryThatCountsTheRestSaysHowMany) {
    // The third field, 7, is the count. The newline in the folder name comes out as a backslash
    // and n, and the error text names the first failure.
    const platform::LeftBehind counted{"/tmp/tree\n", std::error_code(EACCES, std::generic_category()), 7};
    EXPECT_EQ(pelkit::removalReport(counted),
              "pelloran: could not remove 7 more paths inside /tmp/tree\\n (the first: Permission denied)\n");
}

// A name from an archive that holds a line break cannot pass for a report of another path.
TEST(Removal, RemoveAndReportWritesOneEscapedLinePerPathLeft) {
    // Only root can create files inside the tree that the unprivileged child may not remove.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can put a folder of another user into the tree";
    const pelsupport::UnprivilegedDir dir;
    const fs::path tree = dir / "tree";
    const std::string forged = "x\npelloran: could not remove /etc/passwd: Permission denied";
    const std::string wiping = "\x1b[2Jwiped";
    // The unprivileged user creates the tree and "mine", so those are its own. "theirs" and its
    // files are written afterwards as root.
    const auto made = pelsupport::runUnprivileged([&] {
        fs::create_directories(tree / "mine");
        return 0;
    });
    ASSERT_EQ(made.exitCode, 0) << made.standardError;
    pelsupport::writeText(tree / "theirs" / forged, "x");
    pelsupport::writeText(tree / "theirs" / wiping, "x");

    // The child exits 0 only when removeAndReport returns false, which is what the test expects
    // here even with paths left behind.
    const auto end = pelsupport::runUnprivileged([&] { return pelkit::removeAndReport(tree) ? 1 : 0; });
    EXPECT_EQ(end.exitCode, 0);
    std::vector<std::string> lines;
    std::istringstream in(end.standardError);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // The order of removal is not fixed, so the lines are sorted before comparing.
    std::sort(lines.begin(), lines.end());
    const std::string theirs = (tree / "theirs").string();
    // The forged name stays inside one line, its newline escaped, and ends with the real error.
    // The other name's control byte is written as a hex escape.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "pelloran: could not remove " + theirs + "/\\x1b[2Jwiped: Permission denied",
                  "pelloran: could not remove " + theirs +
                      "/x\\npelloran: could not remove /etc/passwd: Permission denied: Permission denied",
              }));
    // The unprivileged user's own folder is gone even though removal failed elsewhere.
    EXPECT_FALSE(fs::exists(tree / "mine"));
}

} // namespace
