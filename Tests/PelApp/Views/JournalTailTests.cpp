/*
 * Checks that the journal-tail helper keeps only the last N non-empty lines of a JSON-lines file,
 * rewrites the home path as $HOME in its JSON-escaped form, and answers "(no journal)" when the
 * file is missing, is a folder or holds an invalid byte. It also checks that the feedback journal
 * file follows the running journal's clock day, not the requested time, once that time has passed
 * UTC midnight.
 */
#include "PelApp/Support/FakeEngine.hpp"
#include "PelApp/Views/Settings.hpp"
#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/Journal.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Time.hpp"
#include "Support/SharedTestDB.hpp"
#include "Support/TempDir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pelsupport::TempDir;
using pelsupport::writeText;

TEST(JournalTail, KeepsTheLastNonEmptyLinesScrubbed) {
    TempDir tmp;
    const fs::path file = tmp / "2024-01-01.jsonl";
    std::string text;
    for (int i = 1; i <= 100; ++i)
        text += fmt::format("{{\"n\":{},\"path\":\"\\/home\\/cy\\/{}\"}}\n\n", i, i);
    writeText(file, text);

    const std::string tail = pelapp::scrubbedJournalTail(file, 40, "/home/cy", "cy");
    std::vector<std::string> lines;
    // The last piece is pushed even when no newline follows, so a tail ending in '\n' would give
    // 41 pieces; the size check therefore also proves there is no trailing newline.
    for (std::size_t from = 0;;) {
        const auto end = tail.find('\n', from);
        lines.push_back(tail.substr(from, end - from));
        if (end == std::string::npos) break;
        from = end + 1;
    }
    ASSERT_EQ(lines.size(), 40u);
    // With 100 records and a limit of 40, the first line kept is record 61.
    EXPECT_EQ(lines.front(), R"({"n":61,"path":"$HOME\/61"})");
    EXPECT_EQ(lines.back(), R"({"n":100,"path":"$HOME\/100"})");

    writeText(file, "one\n\ntwo");
    EXPECT_EQ(pelapp::scrubbedJournalTail(file, 40, "/home/cy", "cy"), "one\ntwo");
    // A limit of zero gives an empty string, not the placeholder.
    EXPECT_EQ(pelapp::scrubbedJournalTail(file, 0, "/home/cy", "cy"), "");
    EXPECT_EQ(pelapp::scrubbedJournalTail(tmp / "missing.jsonl", 40, "/home/cy", "cy"), "(no journal)");
    EXPECT_EQ(pelapp::scrubbedJournalTail(tmp.path(), 40, "/home/cy", "cy"), "(no journal)");
    // 0xFF can never appear in UTF-8, so an undecodable file reads as no journal.
    writeText(file, "bad \xff byte\n");
    EXPECT_EQ(pelapp::scrubbedJournalTail(file, 40, "/home/cy", "cy"), "(no journal)");
}

TEST(JournalTail, QuotesTheRunningJournalsFileAfterMidnight) {
    TempDir tmp;
    pelkit::testing::ScopedHomeOverride home(tmp / "home");
    pelsupport::SharedTestDB db(tmp / "pel.db");
    // The clock sits at 23:00 of a UTC day, so adding two hours crosses midnight, as the last
    // check confirms.
    platform::ManualClock clock(platform::TimePoint{std::chrono::hours(24 * 19'800 + 23)});
    pelkit::Journal journal(std::nullopt, nullptr, clock);
    pelapptest::FakeEngine engine(nullptr, &journal);
    const auto nextDay = clock.now() + std::chrono::hours(2);
    const fs::path runs = tmp / "home/.local/state/pel/runs";

    // With an engine, the file is named after the day of the journal's clock; without one, it is
    // named after the day passed in.
    EXPECT_EQ(pelapp::feedbackJournalFile(&engine, nextDay),
              runs / (platform::utcDay(clock.now()) + ".jsonl"));
    EXPECT_EQ(pelapp::feedbackJournalFile(nullptr, nextDay), runs / (platform::utcDay(nextDay) + ".jsonl"));
    EXPECT_NE(platform::utcDay(clock.now()), platform::utcDay(nextDay));
}

} // namespace
