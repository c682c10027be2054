/*
 * Checks that an identifiable error takes the caller's ID and takes its description from what it
 * wraps: a thrown exception's message or an error code's message. An exception not derived from
 * std::exception, or a null exception pointer, describes as empty text.
 */
#include "Tally/Modifiers/TrackNavigation.hpp"
#include "Tally/Presets/IdentifiableError.hpp"
#include "Tally/Presets/NavigationStatus.hpp"
#include "Tally/Support/SignalTestFixture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace {

TEST(AnyIdentifiableError, DescriptionIsTheWrappedErrorsOwn) {
    try {
        throw std::out_of_range("index 7");
    } catch (...) {
        const auto error = tally::withID(std::current_exception(), "E-9");
        EXPECT_EQ(error.id(), "E-9");
        EXPECT_EQ(error.localizedDescription(), "index 7");
    }
    const auto code = tally::withID(std::make_error_code(std::errc::permission_denied), "E-10");
    EXPECT_EQ(code.localizedDescription(), std::make_error_code(std::errc::permission_denied).message());
    EXPECT_EQ(std::get<std::error_code>(code.error()), std::errc::permission_denied);
    // An int thrown as an exception carries no message text, so its description is empty.
    EXPECT_EQ(tally::withID(std::make_exception_ptr(42), "E-11").localizedDescription(), "");
    EXPECT_EQ(tally::withID(std::exception_ptr{}, "E-12").localizedDescription(), "");
}

} // namespace
