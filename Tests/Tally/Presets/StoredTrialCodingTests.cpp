/*
 * Checks the stored-trial text format. Encoding gives exactly two keys in the order shown, with
 * the full 64-bit identifier, and decoding restores the value. Anything that is not an object with
 * a string product ID and a non-negative integer identifier that fits in 64 bits decodes to
 * nothing.
 */
#include "Tally/Helpers/TelemetryEncoder.hpp"
#include "Tally/Presets/TrialConversionTracker.hpp"
#include "Tally/Support/ScriptedTransactionUpdates.hpp"
#include "Tally/Support/SignalTestFixture.hpp"

#include <gtest/gtest.h>

#include <string>

using tally::StoredTrial;

namespace {

TEST(StoredTrialCoding, ExactlyTheTwoKeys) {
    // The largest 64-bit value checks that the identifier survives encoding without losing
    // precision.
    const StoredTrial trial{"pro.monthly", UINT64_MAX};
    const std::string bytes = tally::encodeStoredTrial(trial);
    EXPECT_EQ(bytes, R"({"originalTransactionID":18446744073709551615,"productID":"pro.monthly"})");
    EXPECT_EQ(tally::decodeStoredTrial(bytes), trial);
    for (const char* unreadable :
         {"", "not json", "[]", "{}", R"({"productID":"p"})", R"({"originalTransactionID":1})",
          R"({"productID":"p","originalTransactionID":-1})",
          R"({"productID":"p","originalTransactionID":1.5})",
          R"({"productID":"p","originalTransactionID":"1"})", R"({"productID":7,"originalTransactionID":1})",
          R"({"productID":"p","originalTransactionID":18446744073709551616})"}) {
        EXPECT_EQ(tally::decodeStoredTrial(unreadable), std::nullopt) << unreadable;
    }
}

} // namespace
