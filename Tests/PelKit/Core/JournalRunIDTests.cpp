/*
 * Checks Journal run IDs. makeRunID must give 12-character IDs over Crockford's base-32 alphabet,
 * starting with "01", all distinct over 2000 draws and using every symbol after the prefix. A
 * Journal keeps an ID passed to it and makes a fresh one when given std::nullopt.
 */
#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/DB.hpp"
#include "PelKit/Core/Journal.hpp"
#include "Support/TempDir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

using namespace pelkit;
namespace fs = std::filesystem;
using pelsupport::modeOf;
using pelsupport::readText;
using pelsupport::TempDir;
using pelsupport::writeText;

namespace {

TEST(JournalRunID, TwelveCrockfordCharactersStartingWith01) {
    // Crockford's 32 symbols leave out I, L, O and U.
    const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::set<std::string> seen;
    std::set<char> used;
    for (int i = 0; i < 2000; ++i) {
        std::string id = Journal::makeRunID();
        ASSERT_EQ(id.size(), 12u) << id;
        ASSERT_TRUE(id.starts_with("01")) << id;
        for (char c : id)
            ASSERT_NE(alphabet.find(c), std::string::npos) << id;
        // Only the 10 characters after the fixed "01" are gathered, so all 32 symbols turning up
        // shows those positions draw from the whole alphabet.
        used.insert(id.begin() + 2, id.end());
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_EQ(used.size(), 32u); // every digit turns up
}

TEST(JournalRunID, AGivenIdentifierIsKeptAndNoneMakesANewOne) {
    TempDir tmp;
    pelkit::testing::ScopedHomeOverride home(tmp / "home");
    // A disconnected store lets Journals be built without any database file.
    auto noDB = DB::disconnected();
    Journal given("01GIVEN00000", noDB.get());
    EXPECT_EQ(given.runID(), "01GIVEN00000");
    Journal fresh(std::nullopt, noDB.get());
    EXPECT_EQ(fresh.runID().size(), 12u);
    EXPECT_NE(fresh.runID(), given.runID());
}

} // namespace
