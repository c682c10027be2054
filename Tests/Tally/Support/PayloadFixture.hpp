#pragma once

#include "Tally/HostInfo.hpp"
#include "Tally/Signals/DefaultSignalPayload.hpp"
#include "Tally/Support/TallyTestSupport.hpp"
#include "Tally/Tally.hpp"

#include <gtest/gtest.h>

namespace tallytest {

// A test runtime installed for each test, and the default payload read at its clock.
class PayloadTest : public ::testing::Test {
protected:
    void SetUp() override { rt.install(); }
    void TearDown() override { tally::Tally::terminate(); }

    tally::Parameters payload(const tally::HostInfo& host = {}) {
        return tally::DefaultSignalPayload::parameters(host, rt.clock->now());
    }

    tallytest::VirtualRuntime rt;
};

} // namespace tallytest
