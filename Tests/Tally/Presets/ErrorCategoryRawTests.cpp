/*
 * Checks that error categories convert to and from their hyphenated raw text. Matching is
 * case-sensitive, empty text maps to no category, and each of the three categories survives a
 * round trip.
 */
#include "Tally/Modifiers/TrackNavigation.hpp"
#include "Tally/Presets/IdentifiableError.hpp"
#include "Tally/Presets/NavigationStatus.hpp"
#include "Tally/Support/SignalTestFixture.hpp"

#include <gtest/gtest.h>

#include <string>

using tally::ErrorCategory;

namespace {

TEST(ErrorCategoryRaw, CaseSensitiveRoundTrip) {
    EXPECT_EQ(tally::errorCategoryFromRaw("user-input"), ErrorCategory::userInput);
    EXPECT_EQ(tally::errorCategoryFromRaw("User-Input"), std::nullopt);
    EXPECT_EQ(tally::errorCategoryFromRaw(""), std::nullopt);
    // Converting each category to text and back must give the same category, so the two mappings
    // cannot drift apart.
    for (const auto category :
         {ErrorCategory::thrownException, ErrorCategory::userInput, ErrorCategory::appState}) {
        EXPECT_EQ(tally::errorCategoryFromRaw(tally::rawValue(category)), category);
    }
    EXPECT_EQ(tally::rawValue(ErrorCategory::thrownException), "thrown-exception");
    EXPECT_EQ(tally::rawValue(ErrorCategory::appState), "app-state");
}

} // namespace
