#include "Support/TempDir.hpp"
#include "Tally/HostInfo.hpp"
#include "Tally/SessionManager.hpp"
#include "Tally/Signals/DefaultSignalPayload.hpp"
#include "Tally/Support/CapturingPipeline.hpp"
#include "Tally/Support/TallyTestSupport.hpp"
#include "Tally/Tally.hpp"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>

using namespace std::chrono_literals;
using tally::DefaultSignalPayload;
using tally::HostInfo;
using tally::Parameters;
using tallytest::ScopedTimeZone;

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
