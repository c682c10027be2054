#include "PelApp/Support/QueueHarness.hpp"

#include "Platform/Clock.hpp"
#include "Platform/Errors.hpp"

#include <gtest/gtest.h>

namespace {

using pelapptest::FakeEngine;
using pelapptest::QueueHarness;
using pelkit::ErrorCode;
using pelkit::Outcome;

// Expected row fields and second log line after one update ending. An empty error means the update
// succeeds.
struct EndingCase {
    const char* name;
    std::exception_ptr error;
    std::optional<std::string> progressText;
    Outcome outcome;
    std::optional<ErrorCode> errorCode;
    std::optional<std::string> errorMessage;
    std::string logLine;
};

// Success clears the progress text and the error fields and marks the row up to date. A PelError
// stores its code and message and shows "[CODE] message". A cancellation or any other error keeps
// the earlier code and message and shows "cancelled" or the exception's text. Every ending unticks
// the row and logs the "→" start line first.
TEST(UpdateEndings, ResultCoreErrorAndOtherErrors) {
    const std::vector<EndingCase> cases{
        {"result", nullptr, std::nullopt, Outcome::upToDate, std::nullopt, std::nullopt,
         "✓ Foo: installed 2.0"},
        {"core error",
         std::make_exception_ptr(pelkit::PelError(ErrorCode::SEC_TEAMID_MISMATCH, "team changed")),
         "[SEC_TEAMID_MISMATCH] team changed", Outcome::outdated, ErrorCode::SEC_TEAMID_MISMATCH,
         "team changed", "✗ Foo: [SEC_TEAMID_MISMATCH] team changed"},
        {"cancelled transfer", std::make_exception_ptr(platform::Cancelled()), "cancelled", Outcome::outdated,
         ErrorCode::NET_TIMEOUT, "earlier", "✗ Foo: cancelled"},
        {"file system error",
         std::make_exception_ptr(std::runtime_error("filesystem error: cannot rename: Permission denied")),
         "filesystem error: cannot rename: Permission denied", Outcome::outdated, ErrorCode::NET_TIMEOUT,
         "earlier", "✗ Foo: filesystem error: cannot rename: Permission denied"},
    };
    for (const auto& c : cases) {
        QueueHarness h;
        auto& row = h.addOutdated("com.foo", "Foo");
        // Seeding an earlier error shows which endings overwrite the error fields and which keep
        // them.
        row.errorCode = ErrorCode::NET_TIMEOUT;
        row.errorMessage = "earlier";
        FakeEngine::UpdateScript script;
        script.message = "installed 2.0";
        script.error = c.error;
        h.engine.setUpdateScript("com.foo", script);
        h.model.updateOne(row, false);
        ASSERT_TRUE(h.idle()) << c.name;
        const auto* done = h.model.findRow("com.foo");
        EXPECT_FALSE(done->updating) << c.name;
        EXPECT_EQ(done->progressText, c.progressText) << c.name;
        EXPECT_EQ(done->outcome, c.outcome) << c.name;
        EXPECT_EQ(done->errorCode, c.errorCode) << c.name;
        EXPECT_EQ(done->errorMessage, c.errorMessage) << c.name;
        EXPECT_FALSE(h.model.checkedIDs.contains("com.foo")) << c.name;
        EXPECT_EQ(h.model.updateLog, (std::vector<std::string>{"→ Foo 1.0 → 2.0", c.logLine})) << c.name;
    }
}

} // namespace
