/*
 * Checks that each filter's raw value round-trips in filterAllCases order and that parsing accepts
 * only the exact texts.
 */
#include "PelApp/Model/AppRow.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(FilterRawValues, RoundTripAndExactParsing) {
    const std::vector<std::string> raws{"All", "Outdated only", "Outdated & idle", "Unsupported", "Ignored"};
    ASSERT_EQ(raws.size(), pelapp::filterAllCases.size());
    for (std::size_t i = 0; i < raws.size(); ++i) {
        EXPECT_EQ(pelapp::rawValue(pelapp::filterAllCases[i]), raws[i]);
        EXPECT_EQ(pelapp::filterFromRawValue(raws[i]), pelapp::filterAllCases[i]);
    }
    // Parsing is case- and space-sensitive, so any change of case, a stray space or the empty
    // string yields no filter.
    for (const char* bad : {"all", "Outdated Only", " All", "All ", "", "outdated"}) {
        EXPECT_FALSE(pelapp::filterFromRawValue(bad)) << bad;
    }
}

} // namespace
