/*
 * Checks the built-in table of exchange rates against one US dollar: it holds 161 entries sorted
 * by code, and every rate is finite and positive. USD itself has no entry, and a sample of codes
 * returns fixed rates.
 */
#include "Tally/Helpers/TelemetryEncoder.hpp"
#include "Tally/Presets/TrialConversionTracker.hpp"
#include "Tally/Support/ScriptedTransactionUpdates.hpp"
#include "Tally/Support/SignalTestFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(ExchangeRates, OneHundredSixtyOnePositiveRowsInCodeOrder) {
    const std::string codes = "AED AFN ALL AMD ANG AOA ARS AUD AWG AZN BAM BBD BDT BGN BHD BIF BMD BND BOB "
                              "BRL BSD BTN BWP BYN BZD CAD "
                              "CDF CHF CLP CNY COP CRC CUP CVE CZK DJF DKK DOP DZD EGP ERN ETB EUR FJD FKP "
                              "FOK GBP GEL GGP GHS GIP GMD "
                              "GNF GTQ GYD HKD HNL HRK HTG HUF IDR ILS IMP INR IQD IRR ISK JEP JMD JOD JPY "
                              "KES KGS KHR KID KMF KRW KWD "
                              "KYD KZT LAK LBP LKR LRD LSL LYD MAD MDL MGA MKD MMK MNT MOP MRU MUR MVR MWK "
                              "MXN MYR MZN NAD NGN NIO NOK "
                              "NPR NZD OMR PAB PEN PGK PHP PKR PLN PYG QAR RON RSD RUB RWF SAR SBD SCR SDG "
                              "SEK SGD SHP SLE SLL SOS SRD "
                              "SSP STN SYP SZL THB TJS TMT TND TOP TRY TTD TVD TWD TZS UAH UGX UYU UZS VES "
                              "VND VUV WST XAF XCD XDR XOF "
                              "XPF YER ZAR ZMW ZWL";
    // Splitting the space-separated codes with a stream iterator gives one expected code per table
    // entry, in order.
    std::istringstream in(codes);
    std::vector<std::string> expected{std::istream_iterator<std::string>(in), {}};
    const auto& rates = tally::currencyCodeToOneUSDExchangeRate();
    ASSERT_EQ(rates.size(), 161U);
    // Checking the expected list as well means a typo in the code string fails here, not as a
    // shifted comparison in the loop below.
    ASSERT_EQ(expected.size(), 161U);
    for (std::size_t i = 0; i < rates.size(); ++i) {
        EXPECT_EQ(rates[i].first, expected[i]);
        EXPECT_TRUE(std::isfinite(rates[i].second) && rates[i].second > 0) << rates[i].first;
    }
    // The base currency is absent from the table, so looking it up gives no rate rather than 1.
    EXPECT_EQ(tally::exchangeRate("USD"), std::nullopt);
    const std::vector<std::pair<std::string, double>> fixed = {
        {"EUR", 0.9533}, {"GBP", 0.7948}, {"CHF", 0.8997}, {"CAD", 1.4182},    {"JPY", 152.3479},
        {"BMD", 1.0},    {"BBD", 2.0},    {"KWD", 0.3085}, {"IRR", 41993.216}, {"LBP", 89500.0}};
    for (const auto& [code, rate] : fixed) {
        // Exact equality is used, so the table must hold these literal values and not computed
        // ones.
        EXPECT_EQ(tally::exchangeRate(code), rate) << code;
    }
}

} // namespace
