/*
 * Checks that countISODatesOnOrAfter counts the yyyy-mm-dd strings not earlier than the cutoff,
 * including one equal to it, and returns 0 for an empty list.
 */
#include "Platform/Json.hpp"
#include "Tally/SessionManager.hpp"
#include "Tally/Support/CapturingPipeline.hpp"
#include "Tally/Support/TallyTestSupport.hpp"
#include "Tally/Tally.hpp"

#include <gtest/gtest.h>

#include <string>

using tally::SessionManager;

namespace {

TEST(SessionDates, CountISODatesOnOrAfter) {
    EXPECT_EQ(
        SessionManager::countISODatesOnOrAfter({"2024-01-30", "2024-02-01", "2024-02-02"}, "2024-02-01"), 2);
    EXPECT_EQ(SessionManager::countISODatesOnOrAfter({}, "2024-02-01"), 0);
}

} // namespace
