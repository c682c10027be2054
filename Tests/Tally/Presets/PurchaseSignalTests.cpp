/*
 * Checks how purchases are reported and how a free trial is followed to its conversion.
 * purchaseCompleted sends either a completed-purchase signal or a free-trial signal. A trial is
 * also stored under the lastTrial key in the custom defaults and watched by an observation reading
 * a scripted stream of transaction updates. A matching paid renewal sends one converted-from-trial
 * signal and removes the stored trial, while revocation, expiry or upgrade ends the watch
 * silently.
 */
#include "Tally/Helpers/TelemetryEncoder.hpp"
#include "Tally/Presets/TrialConversionTracker.hpp"
#include "Tally/Support/ScriptedTransactionUpdates.hpp"
#include "Tally/Support/SignalTestFixture.hpp"
#include "Tally/Support/TrialTransaction.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using tally::OfferPaymentMode;
using tally::OfferType;
using tally::Parameters;
using tally::ProductType;
using tally::Tally;
using tally::Transaction;
using tally::TrialConversionTracker;
using tally::VerificationResult;
using tallytest::trialTransaction;

namespace {

// Key under which the stored trial is written to the custom defaults and read back by the helpers
// below.
const std::string kLastTrial = "lastTrial";

// The renewal after the trial: same product and original identifier, paid, no offer.
Transaction paidRenewal(std::string productID = "pro.monthly", std::uint64_t originalID = 1001) {
    // Keeping the trial's product and original ID is what lets the tracker match this renewal to
    // the stored trial.
    Transaction t = trialTransaction(std::move(productID), originalID);
    t.offerType.reset();
    t.offerPaymentMode.reset();
    t.price = 9.99;
    return t;
}

class PurchaseSignal : public tallytest::SignalTest {
protected:
    void SetUp() override {
        // A fresh store is assigned so no scripted updates from an earlier test remain.
        store = {};
        // The source is set before the base SetUp runs, so any observation started from then on
        // reads this test's scripted store.
        TrialConversionTracker::setTransactionUpdatesSource(store.source());
        SignalTest::SetUp();
    }
    void TearDown() override {
        // Ends every observation thread before the next test's runtime.
        store.finish();
        // Zero readers confirms every observation has returned after finish, so none outlives the
        // test.
        EXPECT_TRUE(store.waitForReaders(0));
        // Clearing the source keeps a later tracker from reading a store this fixture has
        // finished.
        TrialConversionTracker::setTransactionUpdatesSource(nullptr);
        SignalTest::TearDown();
    }

    // Reads the stored trial bytes as text, or gives nothing when the key is absent.
    std::optional<std::string> lastTrialText() {
        const auto bytes = Tally::customDefaults()->bytes(kLastTrial);
        if (!bytes) return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    }
    void storeLastTrial(const std::string& text) {
        Tally::customDefaults()->setBytes(kLastTrial, std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    // Pushes `update`, waits until the observations have handled it, then runs the queued writes.
    void deliver(VerificationResult update) {
        store.push(std::move(update));
        ASSERT_TRUE(store.waitUntilIdle());
        drain();
    }
    std::size_t count(const std::string& name) const { return pipelines.count(name); }

    tallytest::ScriptedTransactionUpdates store;
};

TEST_F(PurchaseSignal, FreeTrialDecision) {
    struct Row {
        ProductType type;
        std::optional<OfferType> offer;
        std::optional<double> price;
    };
    // Crosses both product types with an introductory or no offer and an absent, zero or paid
    // price, giving 12 rows; the two rows below add a non-renewable product and a promotional
    // offer.
    std::vector<Row> rows;
    for (const auto type : {ProductType::autoRenewable, ProductType::nonConsumable}) {
        for (const auto offer :
             {std::optional<OfferType>(OfferType::introductory), std::optional<OfferType>()}) {
            for (const auto price :
                 {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(4.99)}) {
                rows.push_back({type, offer, price});
            }
        }
    }
    rows.push_back({ProductType::nonRenewable, OfferType::introductory, 0.0});
    rows.push_back({ProductType::autoRenewable, OfferType::promotional, 0.0});

    for (const auto& row : rows) {
        std::ostringstream label;
        label << "type " << static_cast<int>(row.type) << ", introductory "
              << (row.offer == OfferType::introductory) << ", price "
              << (row.price ? std::to_string(*row.price) : "absent");
        SCOPED_TRACE(label.str());
        // Each row restarts, so its signal is the only one captured and, as the non-trial rows
        // expect, no earlier trial remains stored.
        restart();
        Transaction t = trialTransaction();
        t.productType = row.type;
        t.offerType = row.offer;
        t.price = row.price;
        // With USD the expected value is the price itself.
        t.currency = "USD";
        Tally::purchaseCompleted(t, {{"campaign", "spring"}}, "buyer");
        drain();

        // A trial is an auto-renewable product on an introductory offer with an absent or zero
        // price; for example, auto-renewable, introductory and 4.99 is a completed purchase.
        const bool trial = row.type == ProductType::autoRenewable && row.offer == OfferType::introductory &&
                           row.price.value_or(0) == 0;
        const auto signals = pipelines.signals();
        ASSERT_EQ(signals.size(), 1U);
        EXPECT_EQ(signals[0].name, trial ? "Tally.Purchase.freeTrialStarted" : "Tally.Purchase.completed");
        // A completed purchase carries its price as the value, with an absent price counting as 0,
        // while a trial carries no value.
        EXPECT_EQ(signals[0].floatValue, trial ? std::nullopt : std::optional<double>(row.price.value_or(0)));
        EXPECT_EQ(signals[0].customUserID, "buyer");
        EXPECT_EQ(signals[0].parameters.at("campaign"), "spring");
        EXPECT_EQ(lastTrialText(), trial ? std::optional<std::string>(
                                               R"({"originalTransactionID":1001,"productID":"pro.monthly"})")
                                         : std::nullopt);
        // Only a trial starts an observation reader.
        EXPECT_TRUE(store.waitForReaders(trial ? 1 : 0));
    }
}

TEST_F(PurchaseSignal, CompletedPurchaseParameters) {
    struct Row {
        const char* label;
        std::optional<std::string> group;
        std::optional<std::string> currency;
        Parameters callers;
        Parameters expected;
    };
    const std::vector<Row> rows = {
        {"subscription in euros",
         "group-1",
         "EUR",
         {},
         {{"Tally.Purchase.type", "subscription"},
          {"Tally.Purchase.countryCode", "DEU"},
          {"Tally.Purchase.productID", "pro.yearly"},
          {"Tally.Purchase.currencyCode", "EUR"}}},
        {"one-time purchase without currency",
         std::nullopt,
         std::nullopt,
         {},
         {{"Tally.Purchase.type", "one-time-purchase"},
          {"Tally.Purchase.countryCode", "DEU"},
          {"Tally.Purchase.productID", "pro.yearly"}}},
        {"the caller's product identifier wins",
         std::nullopt,
         "USD",
         {{"Tally.Purchase.productID", "mine"}},
         {{"Tally.Purchase.type", "one-time-purchase"},
          {"Tally.Purchase.countryCode", "DEU"},
          {"Tally.Purchase.productID", "mine"},
          {"Tally.Purchase.currencyCode", "USD"}}},
    };
    for (const auto& row : rows) {
        Transaction t = paidRenewal("pro.yearly");
        t.subscriptionGroupID = row.group;
        t.currency = row.currency;
        Tally::purchaseCompleted(t, row.callers);
        // A subscription group sets the type to subscription, and a missing currency drops the
        // currency key. A caller key of the same name replaces the built-in product ID.
        EXPECT_EQ(pipelines.signals().back().parameters, row.expected) << row.label;
    }
    // The free-trial signal takes the caller's parameters the same way.
    Tally::purchaseCompleted(trialTransaction(), {{"Tally.Purchase.productID", "mine"}});
    EXPECT_EQ(pipelines.signals().back().name, "Tally.Purchase.freeTrialStarted");
    EXPECT_EQ(pipelines.signals().back().parameters.at("Tally.Purchase.productID"), "mine");
}

TEST_F(PurchaseSignal, UpdatesOfAStoredTrial) {
    // Dates are set against the runtime clock, so expired means one second before now and still
    // valid means one hour after.
    const auto base = rt.clock->now();
    auto with = [](Transaction t, auto change) {
        change(t);
        return t;
    };
    struct Row {
        const char* label;
        VerificationResult update;
        bool converts;
        bool ends;
    };
    const std::vector<Row> rows = {
        {"unverified", {false, paidRenewal()}, false, false},
        {"other product", {true, paidRenewal("pro.yearly")}, false, false},
        {"other original identifier", {true, paidRenewal("pro.monthly", 2002)}, false, false},
        {"revoked",
         {true, with(paidRenewal(), [&](Transaction& t) { t.revocationDate = base; })},
         false,
         true},
        {"expired before now",
         {true, with(paidRenewal(), [&](Transaction& t) { t.expirationDate = base - 1s; })},
         false,
         true},
        {"upgraded", {true, with(paidRenewal(), [](Transaction& t) { t.isUpgraded = true; })}, false, true},
        {"still a trial",
         {true, with(trialTransaction(), [&](Transaction& t) { t.expirationDate = base + 1h; })},
         false,
         false},
        {"converted",
         {true, with(paidRenewal(), [&](Transaction& t) { t.expirationDate = base + 1h; })},
         true,
         true},
    };
    // Encoded form of the trial stored by each row's purchase, checked before the update is
    // delivered.
    const std::string stored = R"({"originalTransactionID":1001,"productID":"pro.monthly"})";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        restart();
        Tally::purchaseCompleted(trialTransaction(), {{"campaign", "spring"}}, "buyer");
        drain();
        ASSERT_EQ(lastTrialText(), stored);
        // Only a verified update with the same product and original ID counts. Revoked, already
        // expired and upgraded updates remove the trial without a signal, a renewed trial keeps
        // waiting, and an unexpired paid renewal converts.
        deliver(row.update);

        EXPECT_EQ(count("Tally.Purchase.convertedFromTrial"), row.converts ? 1U : 0U);
        EXPECT_EQ(lastTrialText(), row.ends ? std::nullopt : std::optional<std::string>(stored));
        // Ending the trial also ends its observation, which leaves no readers.
        EXPECT_TRUE(store.waitForReaders(row.ends ? 0 : 1));
        if (row.converts) {
            const auto sent = pipelines.signals().back();
            EXPECT_EQ(sent.parameters, tally::purchaseParameters(row.update.transaction));
            // The value is the price 9.99 divided by the fixed rate 0.9533, about 10.48.
            EXPECT_DOUBLE_EQ(*sent.floatValue, 9.99 / 0.9533);
            // The buyer given at purchase is not carried over to the conversion signal.
            EXPECT_EQ(sent.customUserID, std::nullopt);
            // Nothing more is reported for that trial.
            deliver({true, paidRenewal()});
            EXPECT_EQ(count("Tally.Purchase.convertedFromTrial"), 1U);
        }
    }
}

TEST_F(PurchaseSignal, ASecondTrialReportedWhileTheFirstConvertsIsKept) {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    // The hook blocks inside the first trial's conversion signal, holding that observation mid-way
    // until released.
    pipelines.setHook([&](const tallytest::CapturedSignal& signal) {
        if (signal.name != "Tally.Purchase.convertedFromTrial" ||
            signal.parameters.at("Tally.Purchase.productID") != "pro.monthly")
            return;
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    });
    Tally::purchaseCompleted(trialTransaction("pro.monthly", 1001));
    drain();
    store.push({true, paidRenewal("pro.monthly", 1001)});
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return held; }));
    }
    // This second trial is reported while the first is held; it must replace the stored one and
    // survive the first observation finishing.
    Tally::purchaseCompleted(trialTransaction("pro.yearly", 2002));
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    // The first observation ends; the second one waits for updates.
    ASSERT_TRUE(store.waitForReaders(1));
    ASSERT_TRUE(store.waitUntilIdle());
    drain();
    // The stored trial is the second one, even though the first conversion finished after it was
    // reported.
    EXPECT_EQ(lastTrialText(), R"({"originalTransactionID":2002,"productID":"pro.yearly"})");
    EXPECT_EQ(count("Tally.Purchase.convertedFromTrial"), 1U);

    // The second trial then converts normally, after which nothing remains stored or watched.
    deliver({true, paidRenewal("pro.yearly", 2002)});
    const auto signals = pipelines.signals();
    ASSERT_EQ(count("Tally.Purchase.convertedFromTrial"), 2U);
    EXPECT_EQ(signals.back().parameters.at("Tally.Purchase.productID"), "pro.yearly");
    EXPECT_EQ(lastTrialText(), std::nullopt);
    EXPECT_TRUE(store.waitForReaders(0));
}

TEST_F(PurchaseSignal, ATrialStoredByAnEarlierRunIsWatchedFromTheTrackersCreation) {
    // The keys are in the opposite order to the encoder's, so decoding must not depend on key
    // order.
    storeLastTrial(R"({"productID":"pro.monthly","originalTransactionID":1001})");
    // Creating the shared tracker reads the stored trial and starts watching it, without any
    // purchase in this run.
    TrialConversionTracker::shared();
    EXPECT_TRUE(store.waitForReaders(1));
    deliver({true, paidRenewal()});
    EXPECT_EQ(count("Tally.Purchase.convertedFromTrial"), 1U);
    EXPECT_EQ(lastTrialText(), std::nullopt);
}

TEST_F(PurchaseSignal, AnUnreadableStoredTrialIsNoTrial) {
    storeLastTrial("not json at all");
    TrialConversionTracker::shared();
    // An unreadable stored value starts no reader and yields no current trial.
    EXPECT_EQ(store.readers(), 0U);
    EXPECT_EQ(TrialConversionTracker::shared().currentTrial(), std::nullopt);
}

TEST_F(PurchaseSignal, ATrialThatCannotBeStoredRemovesTheStoredOne) {
    Tally::purchaseCompleted(trialTransaction());
    drain();
    ASSERT_NE(lastTrialText(), std::nullopt);
    // A product ID with a byte that is not valid UTF-8 cannot be encoded, so the earlier stored
    // trial is removed rather than kept, and drain does not throw.
    Tally::purchaseCompleted(trialTransaction("pro.\xff", 2002));
    EXPECT_NO_THROW(drain());
    EXPECT_EQ(lastTrialText(), std::nullopt);
    EXPECT_THROW(tally::encodeStoredTrial({"pro.\xff", 1}), tally::EncodingError);
}

TEST_F(PurchaseSignal, NothingIsStoredOrSentWhileNoManagerIsInstalled) {
    // With the runtime terminated the trial is still watched, as the single reader shows, but it
    // is neither stored nor reported.
    Tally::terminate();
    Tally::purchaseCompleted(trialTransaction());
    drain();
    ASSERT_TRUE(store.waitForReaders(1));
    deliver({true, paidRenewal()});
    EXPECT_TRUE(pipelines.signals().empty());
    EXPECT_EQ(TrialConversionTracker::shared().currentTrial(), std::nullopt);
    // Reinitializing afterwards finds nothing stored, so the trial from the terminated period is
    // not picked up.
    Tally::initialize(config);
    EXPECT_EQ(lastTrialText(), std::nullopt);
}

} // namespace
