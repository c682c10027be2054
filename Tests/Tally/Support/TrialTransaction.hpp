#pragma once

// A store transaction that starts a free trial of an auto-renewable subscription, as the purchase
// and transaction tests meet it.

#include "Tally/Presets/Transaction.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace tallytest {

inline tally::Transaction trialTransaction(std::string productID = "pro.monthly",
                                           std::uint64_t originalID = 1001) {
    tally::Transaction t;
    t.productID = std::move(productID);
    t.originalID = originalID;
    t.productType = tally::ProductType::autoRenewable;
    t.offerType = tally::OfferType::introductory;
    t.offerPaymentMode = tally::OfferPaymentMode::freeTrial;
    t.price = 0;
    t.currency = "EUR";
    t.storefrontCountryCode = "DEU";
    t.subscriptionGroupID = "group-1";
    return t;
}

} // namespace tallytest
