/*
 * Tests pelkit::Journal, which turns each emit into one JSON line appended to a per-day file under
 * the home's state directory, and into a run_events row through its DB. The fixture overrides
 * home, pins a manual clock 1.3 s before midnight UTC, and opens a DB on its own file. Emitted
 * records are queued and written later, so every check follows flush or the Journal's destruction.
 * The day file is then read with linesOf and the table with eventRows through a separate sqlite3
 * connection.
 */
#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/DB.hpp"
#include "PelKit/Core/Journal.hpp"
#include "Support/OpenDescriptors.hpp"
#include "Support/ScopedTimeZone.hpp"
#include "Support/TempDir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

using namespace pelkit;
namespace fs = std::filesystem;
using pelsupport::modeOf;
using pelsupport::readText;
using pelsupport::TempDir;
using pelsupport::writeText;

namespace {

// Splits on newlines; the trailing newline after the last line adds no empty entry.
std::vector<std::string> linesOf(const fs::path& file) {
    std::vector<std::string> out;
    std::istringstream in(readText(file));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Rows of run_events as texts, NULL as "<null>".
std::vector<std::vector<std::string>> eventRows(const fs::path& dbFile) {
    std::vector<std::vector<std::string>> out;
    sqlite3* db = nullptr;
    sqlite3_open(dbFile.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(
        db, "SELECT ts, run, event, bundle_id, source, code, success, json FROM run_events ORDER BY id", -1,
        &s, nullptr);
    // If prepare fails, s stays null and no rows are read.
    while (s && sqlite3_step(s) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < 8; ++i) {
            const unsigned char* t = sqlite3_column_text(s, i);
            // A NULL cell gives a null text pointer, which becomes "<null>".
            row.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
        }
        out.push_back(row);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

class Journal : public ::testing::Test {
protected:
    TempDir tmp{"pel-journal"};
    fs::path home = tmp / "home";
    pelkit::testing::ScopedHomeOverride homeOverride{home};
    // 2026-01-31T23:59:58.700Z
    platform::ManualClock clock{platform::fromSeconds(1769903998.7)};
    fs::path dbFile = tmp / "events.db";
    // The store has its own file outside home, so row checks look only at what this journal wrote.
    DB db{Url::fromFilePath(dbFile.string()), clock};
    // Named after the UTC date at the fixture clock's time.
    fs::path dayFile = home / ".local/state/pel/runs/2026-01-31.jsonl";
};

TEST_F(Journal, OneEventGivesExactlyThisLineAndRow) {
    pelkit::Journal journal("01TESTRUN000", &db, clock);
    EXPECT_EQ(journal.file().filePath(), dayFile.string());
    // Keys ts, run, event and schemaVersion given by the caller are overwritten by the journal's
    // own values.
    journal.emit("app_resolved", Json{{"bundleID", "com.example.foo"},
                                      {"url", "https://example.com/a/b.zip"},
                                      {"n", 3},
                                      {"ratio", 0.5},
                                      {"success", true},
                                      {"tags", Json::array({"a/b", false})},
                                      {"ts", "caller's"},
                                      {"run", "caller's"},
                                      {"event", "caller's"},
                                      {"schemaVersion", 7},
                                      {"text", "tab\tquote\" é"}});
    journal.flush();
    // Keys come out sorted and slashes are escaped as \/, while non-ASCII text stays raw UTF-8.
    // The timestamp is cut to whole seconds, so 58.7 becomes 58, and schemaVersion is 1.
    const std::string line =
        R"({"bundleID":"com.example.foo","event":"app_resolved","n":3,"ratio":0.5,"run":"01TESTRUN000",)"
        R"("schemaVersion":1,"success":true,"tags":["a\/b",false],"text":"tab\tquote\" é",)"
        R"("ts":"2026-01-31T23:59:58Z","url":"https:\/\/example.com\/a\/b.zip"})";
    EXPECT_EQ(readText(dayFile), line + "\n");
    auto rows = eventRows(dbFile);
    ASSERT_EQ(rows.size(), 1u);
    // bundleID fills its column, absent source and code are NULL, and true success is stored as
    // "1". The json column holds exactly the written line.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"2026-01-31T23:59:58Z", "01TESTRUN000", "app_resolved",
                                                 "com.example.foo", "<null>", "<null>", "1", line}));
}

TEST_F(Journal, EventWithoutFieldsHasOnlyTheFourKeys) {
    pelkit::Journal journal("01RUN", &db, clock);
    journal.emit("run_started");
    journal.emit("run_started", Json()); // null fields count as none
    journal.flush();
    const std::string line =
        R"({"event":"run_started","run":"01RUN","schemaVersion":1,"ts":"2026-01-31T23:59:58Z"})";
    EXPECT_EQ(linesOf(dayFile), (std::vector<std::string>{line, line}));
    auto rows = eventRows(dbFile);
    ASSERT_EQ(rows.size(), 2u);
    // With no fields, every optional column is NULL.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"2026-01-31T23:59:58Z", "01RUN", "run_started", "<null>",
                                                 "<null>", "<null>", "<null>", line}));
}

TEST_F(Journal, RowColumnsTakeOnlyValuesOfTheRightType) {
    struct Case {
        Json fields;
        std::vector<std::string> columns; // bundle_id, source, code, success
    };
    // A column is filled only from a value of its own type. success takes only a JSON boolean, so
    // 1 and "true" give NULL. bundleID, source and code take only strings, and an explicit null
    // gives NULL.
    const Case cases[] = {
        {{{"success", false}}, {"<null>", "<null>", "<null>", "0"}},
        {{{"success", 1}}, {"<null>", "<null>", "<null>", "<null>"}},
        {{{"success", "true"}}, {"<null>", "<null>", "<null>", "<null>"}},
        {{{"bundleID", 5}, {"source", "sparkle"}, {"code", "SRC_FEED_404"}},
         {"<null>", "sparkle", "SRC_FEED_404", "<null>"}},
        {{{"bundleID", Json::array({"com.a"})}, {"code", nullptr}}, {"<null>", "<null>", "<null>", "<null>"}},
    };
    pelkit::Journal journal("01RUN", &db, clock);
    for (const auto& c : cases)
        journal.emit("e", c.fields);
    journal.flush();
    auto rows = eventRows(dbFile);
    auto lines = linesOf(dayFile);
    ASSERT_EQ(rows.size(), std::size(cases));
    for (size_t i = 0; i < rows.size(); ++i) {
        // Indices 3 to 6 of a row are bundle_id, source, code and success.
        EXPECT_EQ(std::vector<std::string>(rows[i].begin() + 3, rows[i].begin() + 7), cases[i].columns) << i;
        EXPECT_EQ(rows[i][7], lines[i]);
        auto parsed = Json::parse(lines[i]);
        for (const auto& [k, v] : cases[i].fields.items())
            EXPECT_EQ(parsed[k], v) << k; // the line keeps them
    }
}

TEST_F(Journal, RecordsThatAreNoJsonWriteNothingAndTheWriterGoesOn) {
    pelkit::Journal journal("01RUN", &db, clock);
    // A cut-off UTF-8 sequence, NaN, a nested infinity, a binary value and an event name with an
    // invalid byte each fail to serialize. Each such event is dropped whole, with neither line nor
    // row, and the good event after them is still written.
    journal.emit("bad", Json{{"name", std::string("caf\xC3", 4)}});
    journal.emit("bad", Json{{"x", std::numeric_limits<double>::quiet_NaN()}});
    journal.emit("bad", Json{{"nested", Json{{"x", std::numeric_limits<double>::infinity()}}}});
    journal.emit("bad", Json{{"blob", Json::binary({1, 2, 3})}});
    journal.emit(std::string("bad\xFF"), Json::object());
    journal.emit("good", Json{{"n", 1}});
    journal.flush();
    auto lines = linesOf(dayFile);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Json::parse(lines[0])["event"], "good");
    ASSERT_EQ(eventRows(dbFile).size(), 1u);
}

TEST_F(Journal, TheDayFileIsCreatedEmptyWithMode0600) {
    // umask 0 makes the observed mode the one the journal asks for, not one reduced by the process
    // mask; it is restored once the journal is gone.
    mode_t old = ::umask(0);
    {
        pelkit::Journal journal("01RUN", &db, clock);
        // The day file exists right after construction, before any emit.
        EXPECT_TRUE(fs::exists(dayFile));
        EXPECT_EQ(readText(dayFile), "");
        EXPECT_EQ(modeOf(dayFile), 0600);
        EXPECT_EQ(modeOf(home / ".local/state/pel/runs"), 0700);
    }
    ::umask(old);
}

TEST_F(Journal, AnExistingDayFileIsAppendedToAndKeepsItsMode) {
    writeText(dayFile, "{\"earlier\":true}\n");
    ::chmod(dayFile.c_str(), 0644);
    pelkit::Journal journal("01RUN", &db, clock);
    journal.emit("e");
    journal.flush();
    auto lines = linesOf(dayFile);
    ASSERT_EQ(lines.size(), 2u);
    // Earlier content stays first and new lines follow it.
    EXPECT_EQ(lines[0], "{\"earlier\":true}");
    EXPECT_EQ(modeOf(dayFile), 0644);
}

TEST_F(Journal, TheDayIsTheUtcDateAtCreationWhateverTheTimeZone) {
    const pelsupport::ScopedTimeZone zone("Asia/Tokyo"); // already 1 February there
    pelkit::Journal journal("01RUN", &db, clock);
    // The day is fixed at construction from the UTC date, whatever the local date in Tokyo.
    EXPECT_EQ(journal.file().lastPathComponent(), "2026-01-31.jsonl");
    clock.advance(std::chrono::seconds(2)); // past midnight UTC
    journal.emit("after_midnight");
    journal.flush();
    auto lines = linesOf(dayFile);
    ASSERT_EQ(lines.size(), 1u);
    // An event after midnight still goes to the day file chosen at creation, though its ts shows
    // the new date.
    EXPECT_EQ(Json::parse(lines[0])["ts"], "2026-02-01T00:00:00Z");
    EXPECT_FALSE(fs::exists(home / ".local/state/pel/runs/2026-02-01.jsonl"));
    pelkit::Journal next("01RUN2", &db, clock); // a journal made now uses the new day
    EXPECT_EQ(next.file().lastPathComponent(), "2026-02-01.jsonl");
}

TEST_F(Journal, ADeletedDayFileStopsTheLinesButNotTheRows) {
    pelkit::Journal journal("01RUN", &db, clock);
    journal.emit("one");
    journal.flush();
    // Appending does not recreate the removed file, yet the rows keep arriving in the store.
    fs::remove(dayFile);
    journal.emit("two");
    journal.flush();
    EXPECT_FALSE(fs::exists(dayFile));
    EXPECT_EQ(eventRows(dbFile).size(), 2u);
}

TEST_F(Journal, CreatingAndAppendingLeaveNoDescriptorOpen) {
    auto noDB = DB::disconnected();
    // Counted before any journal exists, so a descriptor left open by creating or appending shows
    // up as a difference.
    const auto before = pelsupport::openDescriptorCount();
    {
        pelkit::Journal journal("01RUN", noDB.get(), clock);
        journal.emit("one");
        journal.flush();
        fs::remove(dayFile); // the next append finds no file and writes nothing
        journal.emit("two");
        journal.flush();
    }
    {
        pelkit::Journal again("01RUN", noDB.get(), clock); // the day file made anew
        again.emit("three");
        again.flush();
    }
    EXPECT_EQ(readText(dayFile).find("\"two\""), std::string::npos);
    EXPECT_NE(readText(dayFile).find("\"three\""), std::string::npos);
    EXPECT_EQ(pelsupport::openDescriptorCount(), before);
}

TEST_F(Journal, TwoJournalsOnOneFileWriteWholeLinesOnly) {
    auto noDB = DB::disconnected(); // rows are not what this is about; keep it fast
    pelkit::Journal a("01AAAAAAAAAA", noDB.get(), clock);
    pelkit::Journal b("01BBBBBBBBBB", noDB.get(), clock);
    // The shared clock gives both journals the same day file.
    ASSERT_EQ(a.file(), b.file());
    const int perThread = 300;
    const std::string payload(3000, 'x'); // longer than a pipe-sized write
    auto emitMany = [&](pelkit::Journal& j) {
        for (int i = 0; i < perThread; ++i)
            j.emit("tick", Json{{"i", i}, {"payload", payload}});
        j.flush();
    };
    std::thread ta(emitMany, std::ref(a));
    std::thread tb(emitMany, std::ref(b));
    ta.join();
    tb.join();
    auto lines = linesOf(dayFile);
    // 2 × 300 = 600 whole lines, none lost or merged.
    ASSERT_EQ(lines.size(), 2u * perThread);
    std::map<std::string, int> next;
    for (const auto& line : lines) {
        Json j = Json::parse(line); // throws on a torn line
        ASSERT_EQ(j["payload"], payload);
        std::string run = j["run"];
        // next counts per run ID, so each journal's i values must appear as 0, 1, 2, … in order,
        // though the two journals' lines may interleave.
        EXPECT_EQ(j["i"], next[run]++) << "events of one journal stay in order";
    }
    EXPECT_EQ(next["01AAAAAAAAAA"], perThread);
    EXPECT_EQ(next["01BBBBBBBBBB"], perThread);
}

TEST_F(Journal, DestroyingTheJournalWritesWhatIsQueued) {
    auto noDB = DB::disconnected();
    {
        pelkit::Journal journal("01RUN", noDB.get(), clock);
        // No flush is called; the destructor must write all 200, the last with i = 199.
        for (int i = 0; i < 200; ++i)
            journal.emit("e", Json{{"i", i}});
    }
    auto lines = linesOf(dayFile);
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(Json::parse(lines.back())["i"], 199);
}

TEST_F(Journal, EmitStampsTheTimeOnTheCallersThread) {
    auto noDB = DB::disconnected();
    pelkit::Journal journal("01RUN", noDB.get(), clock);
    journal.emit("first");
    clock.advance(std::chrono::hours(1)); // moving the clock later does not change the queued stamp
    journal.emit("second");
    journal.flush();
    auto lines = linesOf(dayFile);
    ASSERT_EQ(lines.size(), 2u);
    // The first event keeps 23:59:58 from when it was emitted, and the second, emitted an hour
    // later, reads 00:59:58 on the next day.
    EXPECT_EQ(Json::parse(lines[0])["ts"], "2026-01-31T23:59:58Z");
    EXPECT_EQ(Json::parse(lines[1])["ts"], "2026-02-01T00:59:58Z");
}

TEST_F(Journal, WithoutAStoreItWritesToTheSharedOne) {
    pelkit::testing::setSharedDB(&db);
    {
        // With a null store, rows go to DB::shared(), pointed here at the fixture's store and
        // reset before that store is destroyed.
        pelkit::Journal journal("01RUN", nullptr, clock);
        journal.emit("e", Json{{"code", "NET_DNS"}});
        journal.flush();
    }
    pelkit::testing::setSharedDB(nullptr);
    auto rows = eventRows(dbFile);
    ASSERT_EQ(rows.size(), 1u);
    // Index 5 is the code column.
    EXPECT_EQ(rows[0][5], "NET_DNS");
}

TEST_F(Journal, CreationFailsWithTheDirectoryError) {
    // A file at .cache/pel blocks the directory the journal needs, so construction throws the
    // filesystem error. No .local appears, so construction stops before it creates the state
    // directories.
    writeText(home / ".cache/pel", "in the way");
    EXPECT_THROW(pelkit::Journal("01RUN", &db, clock), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(home / ".local"));
}

} // namespace
