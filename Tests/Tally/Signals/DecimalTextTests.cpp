/*
 * Checks decimalText. Finite values print in shortest round-trip form and always carry a fraction
 * digit (982 gives 982.0). Large magnitudes switch to exponent form, and NaN or infinity print as
 * N/A.
 */
#include "Tally/HostInfo.hpp"
#include "Tally/SessionManager.hpp"
#include "Tally/Signals/DefaultSignalPayload.hpp"
#include "Tally/Support/CapturingPipeline.hpp"
#include "Tally/Support/TallyTestSupport.hpp"
#include "Tally/Tally.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(DecimalText, ShortestRoundTripWithAFractionDigit) {
    EXPECT_EQ(tally::decimalText(982), "982.0");
    EXPECT_EQ(tally::decimalText(-3), "-3.0");
    EXPECT_EQ(tally::decimalText(0.1), "0.1");
    EXPECT_EQ(tally::decimalText(3.257), "3.257");
    EXPECT_EQ(tally::decimalText(1e20), "1e+20");
    EXPECT_EQ(tally::decimalText(std::nan("")), "N/A");
    EXPECT_EQ(tally::decimalText(-std::numeric_limits<double>::infinity()), "N/A");
}

} // namespace
