/*
 * Checks, row by row, that isFreeTrial is true only for an introductory offer whose payment mode
 * is the freeTrial enum or the exact upper-case text FREE_TRIAL. Any other offer type, a missing
 * offer, a missing mode, another mode or differently cased text gives false.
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

TEST(TransactionOffer, IsFreeTrialReadsTheOfferAndItsPaymentMode) {
    using Mode = std::optional<std::variant<OfferPaymentMode, std::string>>;
    struct Row {
        std::optional<OfferType> offer;
        Mode mode;
        bool expected;
    };
    const std::vector<Row> rows = {
        {OfferType::introductory, OfferPaymentMode::freeTrial, true},
        {OfferType::introductory, std::string("FREE_TRIAL"), true},
        {OfferType::introductory, std::string("free_trial"), false},
        {OfferType::introductory, std::string("PAY_AS_YOU_GO"), false},
        {OfferType::introductory, OfferPaymentMode::payUpFront, false},
        {OfferType::introductory, std::nullopt, false},
        {OfferType::promotional, OfferPaymentMode::freeTrial, false},
        {std::nullopt, OfferPaymentMode::freeTrial, false},
    };
    for (const auto& row : rows) {
        Transaction t = trialTransaction();
        t.offerType = row.offer;
        t.offerPaymentMode = row.mode;
        // Streaming the row's index into the failure message names the row that failed.
        EXPECT_EQ(tally::isFreeTrial(t), row.expected) << &row - rows.data();
    }
}

} // namespace
