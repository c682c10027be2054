/*
 * Checks that priceInUSD divides a transaction's price by the rate listed for its currency code.
 * The code must match exactly, in upper case. An unknown or lower-case code, a missing currency or
 * a missing price all give 0.
 */
#include "Tally/Helpers/TelemetryEncoder.hpp"
#include "Tally/Presets/TrialConversionTracker.hpp"
#include "Tally/Support/ScriptedTransactionUpdates.hpp"
#include "Tally/Support/SignalTestFixture.hpp"
#include "Tally/Support/TrialTransaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tally::OfferPaymentMode;
using tally::OfferType;
using tally::ProductType;
using tally::Transaction;
using tallytest::trialTransaction;

namespace {

TEST(TransactionPrice, InUSDThroughTheRateTable) {
    struct Row {
        const char* label;
        std::optional<double> price;
        std::optional<std::string> currency;
        double expected;
    };
    const std::vector<Row> rows = {
        {"euros", 9.99, "EUR", 9.99 / 0.9533}, {"dollars", 4.99, "USD", 4.99},
        {"yen", 1000, "JPY", 1000 / 152.3479}, {"not in the table", 9.99, "XYZ", 0},
        {"lower-case code", 9.99, "eur", 0},   {"no currency", 9.99, std::nullopt, 0},
        {"no price", std::nullopt, "EUR", 0},
    };
    for (const auto& row : rows) {
        Transaction t = trialTransaction();
        t.price = row.price;
        t.currency = row.currency;
        EXPECT_DOUBLE_EQ(tally::priceInUSD(t), row.expected) << row.label;
    }
}

} // namespace
