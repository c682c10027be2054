/*
 * Exercises pelkit::DB against a real SQLite file in a temporary directory. The fixture opens the
 * store with a manual clock pinned at a known second, and tests call the store's methods. Tests
 * then inspect the raw tables through Peek, a separate plain sqlite3 connection on the same file,
 * and sometimes rewrite them to feed odd stored values back in. Covered are schema creation and
 * migration, and the keying of the app and team-ID caches by path, mtime and size. Also covered
 * are the freshness window of resolved rows, the events table, concurrent callers, and a store
 * that failed to open and runs disconnected.
 */
#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/DB.hpp"
#include "Support/FullRemote.hpp"
#include "Support/TempDir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <thread>

using namespace pelkit;
namespace fs = std::filesystem;
using pelsupport::fullRemote;
using pelsupport::readText;
using pelsupport::TempDir;
using pelsupport::writeText;

namespace {

// A second, plain connection for looking at what the store wrote.
class Peek {
public:
    explicit Peek(const fs::path& file) { sqlite3_open(file.c_str(), &db_); }
    ~Peek() { sqlite3_close(db_); }
    void exec(const std::string& sql) {
        // ASSERT_EQ inside a void member returns only from this call, not from the calling test;
        // the SQL is streamed into the message to show which statement failed.
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    // Rows of text cells; NULL reads as "<null>".
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* s = nullptr;
        // A statement that fails to prepare records a non-fatal failure and yields no rows, so the
        // test's own comparison then fails on an empty result as well.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
            return out;
        }
        // The loop stops on anything other than SQLITE_ROW, so an error mid-query ends it like
        // SQLITE_DONE and returns the rows read so far.
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                const unsigned char* t = sqlite3_column_text(s, i);
                // A NULL cell becomes "<null>", so NULL and an empty string stay distinct. Numbers
                // come back in SQLite's text form, such as "1700000000.0" for a REAL or "0" for an
                // integer.
                row.push_back(sqlite3_column_type(s, i) == SQLITE_NULL ? "<null>"
                                                                       : reinterpret_cast<const char*>(t));
            }
            out.push_back(row);
        }
        sqlite3_finalize(s);
        return out;
    }
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        for (auto& r : rows(sql))
            out.push_back(r.at(0));
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

// Every field is given a value, including a feed URL with a query string and two architectures, so
// equality after a round trip covers each field.
InstalledApp fullApp(const std::string& path) {
    return InstalledApp{Url::fromFilePath(path),
                        "com.example.foo",
                        "Foo",
                        "1.2",
                        "120",
                        "Foo",
                        "13.0",
                        Url::parse("https://example.com/appcast.xml?x=1"),
                        true,
                        false,
                        "ABCDE12345",
                        {"arm64", "x86_64"}};
}

// The fixture class shadows pelkit::DB inside this namespace, which is why the tests spell the
// store type as pelkit::DB.
class DB : public ::testing::Test {
protected:
    TempDir tmp{"pel-db"};
    fs::path file = tmp / "pel.db";
    // The store stamps updated_at and resolved_at from this clock, so tests move time with
    // setSeconds and advance instead of sleeping.
    platform::ManualClock clock{platform::fromSeconds(1'700'000'000)};
    // Declared after tmp, file and clock, so it is built after them and destroyed before the
    // temporary directory is removed.
    pelkit::DB db{Url::fromFilePath(file.string()), clock};
};

TEST_F(DB, ANewFileGetsTheWholeSchemaAndReopensUnchanged) {
    Peek peek(file);
    // Only the five tables the store defines are expected; SQLite's internal sqlite_ tables are
    // filtered out.
    EXPECT_EQ(
        peek.column(
            "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
        (std::vector<std::string>{"apps", "cache_teamid", "cache_tokenmap", "resolved", "run_events"}));
    // sql IS NOT NULL drops the automatic indexes SQLite makes for key constraints, leaving only
    // explicitly created ones.
    EXPECT_EQ(
        peek.column("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name"),
        (std::vector<std::string>{"idx_apps_bundle", "idx_events_bundle", "idx_events_code",
                                  "idx_events_ts"}));
    auto columns = peek.column("SELECT name FROM pragma_table_info('resolved') ORDER BY cid");
    // resolved must have twelve columns, with artifact_type last at index 11.
    ASSERT_EQ(columns.size(), 12u);
    EXPECT_EQ(columns[11], "artifact_type");
    // WAL mode is a property of the file itself, so the second connection reads it back.
    EXPECT_EQ(peek.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    // The whole schema text is captured so the second open can be shown to create or alter
    // nothing.
    std::string before = peek.column("SELECT group_concat(sql, ';') FROM sqlite_master").at(0);

    db.setResolved("com.a", fullRemote());
    pelkit::DB again(Url::fromFilePath(file.string()), clock); // the column-adding error is discarded
    EXPECT_TRUE(again.isOpen());
    EXPECT_EQ(peek.column("SELECT group_concat(sql, ';') FROM sqlite_master").at(0), before);
    // The row written through the first store is visible through the second one on the same file.
    EXPECT_TRUE(again.getResolved("com.a", 21600));
}

TEST_F(DB, AnOlderFileGainsTheArtifactColumn) {
    // These locals shadow the fixture's tmp and file, so this test builds its own file with an
    // older layout.
    TempDir tmp;
    fs::path file = tmp / "pel.db";
    {
        Peek old(file);
        // The table has every column except artifact_type; the one row fills only the NOT NULL
        // columns.
        old.exec(
            "CREATE TABLE resolved (bundle_id TEXT PRIMARY KEY, source TEXT NOT NULL, latest TEXT NOT NULL,"
            " build_version TEXT, url TEXT, sha256 TEXT, size_bytes INTEGER, min_os TEXT, notes TEXT,"
            " source_token TEXT, resolved_at REAL NOT NULL)");
        old.exec("INSERT INTO resolved (bundle_id, source, latest, resolved_at) VALUES ('com.old', "
                 "'sparkle', '3', 100)");
    }
    // At 200 s the row stamped at 100 is 100 s old, well within 21600, so it counts as fresh.
    platform::ManualClock clock{platform::fromSeconds(200)};
    pelkit::DB db(Url::fromFilePath(file.string()), clock);
    auto cached = db.getResolved("com.old", 21600);
    ASSERT_TRUE(cached);
    // The stored text 'sparkle' maps back to AppSource::sparkle, and the latest column fills
    // version.
    EXPECT_EQ(cached->remote.source, AppSource::sparkle);
    EXPECT_EQ(cached->remote.version, "3");
    // The added column reads as empty for rows that predate it.
    EXPECT_FALSE(cached->remote.artifactType);
    EXPECT_FALSE(cached->remote.downloadURL);
    EXPECT_EQ(platform::toSeconds(cached->resolvedAt), 100);
}

TEST_F(DB, TeamIDLookupHasThreeStates) {
    db.setTeamID("/Applications/A.app", 10.5, 100, std::string("TEAM1"));
    db.setTeamID("/Applications/B.app", 10.5, 100, std::nullopt);
    struct Case {
        const char* path;
        double mtime;
        std::int64_t size;
        // Outer empty means no matching row; inner empty means a row saying the app has no Team
        // ID; both set give the cached ID.
        std::optional<std::optional<std::string>> expected;
    };
    // The last two cases change only mtime or only size, and either mismatch reads as no row.
    const Case cases[] = {
        {"/Applications/A.app", 10.5, 100, std::optional<std::string>("TEAM1")},
        {"/Applications/B.app", 10.5, 100, std::optional<std::string>()}, // cached: no Team ID
        {"/Applications/C.app", 10.5, 100, std::nullopt},                 // no row
        {"/Applications/A.app", 10.25, 100, std::nullopt},
        {"/Applications/A.app", 10.5, 101, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db.getTeamID(c.path, c.mtime, c.size), c.expected)
            << c.path << " " << c.mtime << " " << c.size;
    }
    db.setTeamID("/Applications/A.app", 11, 100, std::string("TEAM2")); // replaces the row of that path
    // The new mtime replaced the old row instead of adding one, so the old key no longer matches.
    EXPECT_EQ(db.getTeamID("/Applications/A.app", 10.5, 100), std::nullopt);
    EXPECT_EQ(db.getTeamID("/Applications/A.app", 11, 100), std::optional<std::string>("TEAM2"));
}

TEST_F(DB, AppRoundTripsAndIsKeyedByPathMtimeAndSize) {
    InstalledApp app = fullApp("/Applications/Foo.app");
    db.setApp(app, 1234.5, 99);
    EXPECT_EQ(db.getApp("/Applications/Foo.app", 1234.5, 99), app);
    // mtime is compared exactly: 1234.50001 differs from 1234.5 and misses.
    EXPECT_FALSE(db.getApp("/Applications/Foo.app", 1234.50001, 99));
    EXPECT_FALSE(db.getApp("/Applications/Foo.app", 1234.5, 98));
    EXPECT_FALSE(db.getApp("/Applications/Other.app", 1234.5, 99));

    // The record's path comes from the argument, not from the row.
    Peek peek(file);
    // Rewriting the stored path moves the row's key, so lookups by the new path now find it.
    peek.exec("UPDATE apps SET path = '/Elsewhere/Foo.app'");
    auto moved = db.getApp("/Elsewhere/Foo.app", 1234.5, 99);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->path, Url::fromFilePath("/Elsewhere/Foo.app"));
    // updated_at holds the clock's seconds as a REAL, hence "1700000000.0" and not an integer.
    EXPECT_EQ(peek.column("SELECT updated_at FROM apps"), std::vector<std::string>{"1700000000.0"});

    // deleteApp removes by path alone, whatever mtime and size were stored.
    db.deleteApp("/Elsewhere/Foo.app");
    EXPECT_FALSE(db.getApp("/Elsewhere/Foo.app", 1234.5, 99));
}

TEST_F(DB, SparseAppsAndOddStoredTextsReadBackAsTheRulesSay) {
    // The path has a space and a non-ASCII letter. Most optionals are absent, the architecture
    // list is empty, isMacAppStore is false and isApple is true.
    InstalledApp sparse{Url::fromFilePath("/Applications/My App ü.app"),
                        "com.x",
                        "X",
                        std::nullopt,
                        std::nullopt,
                        std::nullopt,
                        std::nullopt,
                        std::nullopt,
                        false,
                        true,
                        std::nullopt,
                        {}};
    db.setApp(sparse, 1, 2);
    Peek peek(file);
    // Absent optionals are stored as NULL, but the empty architecture list becomes an empty
    // string; booleans are stored as 0 and 1.
    EXPECT_EQ(peek.rows("SELECT archs_csv, short_version, sparkle_feed, is_mas, is_apple FROM apps"),
              (std::vector<std::vector<std::string>>{{"", "<null>", "<null>", "0", "1"}}));
    EXPECT_EQ(db.getApp("/Applications/My App ü.app", 1, 2), sparse);

    struct Case {
        const char* archs; // SQL literal
        const char* feed;  // SQL literal
        std::vector<std::string> expectedArchs;
        std::optional<Url> expectedFeed;
    };
    // Each case overwrites raw columns and reads back. Empty items between commas are dropped but
    // spaces are kept, and a NULL list reads as empty. Text that is not a URL gives no feed.
    const Case cases[] = {
        {"',arm64,,x86_64,'", "'not a url'", {"arm64", "x86_64"}, std::nullopt},
        {"NULL", "'https://e.com/f'", {}, Url::parse("https://e.com/f")},
        {"' arm64'", "NULL", {" arm64"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The format inserts the literals as they are, which is why the case strings carry their
        // own quotes; is_mas = 7 must still read as true.
        peek.exec(
            fmt::format("UPDATE apps SET archs_csv = {}, sparkle_feed = {}, is_mas = 7", c.archs, c.feed));
        auto got = db.getApp("/Applications/My App ü.app", 1, 2);
        ASSERT_TRUE(got) << c.archs;
        EXPECT_EQ(got->archs, c.expectedArchs) << c.archs;
        EXPECT_EQ(got->sparkleFeedURL, c.expectedFeed) << c.feed;
        EXPECT_TRUE(got->isMacAppStore);
    }
}

TEST_F(DB, ResolvedRowsAreFreshUpToExactlyTheMaximumAge) {
    db.setResolved("com.a", fullRemote());
    struct Case {
        double age;
        bool fresh;
    };
    // The boundary is inclusive: an age of exactly 21600 s is fresh, while 21600.5 is already
    // stale.
    const Case cases[] = {{0, true}, {21599, true}, {21600, true}, {21600.5, false}, {21601, false}};
    for (const auto& c : cases) {
        clock.setSeconds(1'700'000'000 + c.age);
        EXPECT_EQ(db.getResolved("com.a", 21600).has_value(), c.fresh) << c.age;
    }
    clock.setSeconds(1'700'000'000 - 5); // a clock set back reads the row as fresh
    EXPECT_TRUE(db.getResolved("com.a", 21600));
    clock.setSeconds(1'700'000'000);
    // With a maximum age of 0, a row is fresh only at the very second it was written; one second
    // later it is stale.
    EXPECT_TRUE(db.getResolved("com.a", 0));
    clock.setSeconds(1'700'000'001);
    EXPECT_FALSE(db.getResolved("com.a", 0));
}

TEST_F(DB, ResolvedRowKeepsEveryFieldButThePublicationDate) {
    RemoteVersion r = fullRemote();
    db.setResolved("com.a", r);
    // The clock moves 10 s after the write, yet resolvedAt below must equal the write time, so the
    // stamp comes from setResolved and not from the read.
    clock.advance(std::chrono::seconds(10));
    auto cached = db.getResolved("com.a", 21600);
    ASSERT_TRUE(cached);
    const RemoteVersion& got = cached->remote;
    EXPECT_EQ(got.source, r.source);
    EXPECT_EQ(got.sourceToken, r.sourceToken);
    EXPECT_EQ(got.version, r.version);
    EXPECT_EQ(got.buildVersion, r.buildVersion);
    EXPECT_EQ(got.downloadURL, r.downloadURL);
    EXPECT_EQ(got.sha256, r.sha256);
    EXPECT_EQ(got.sizeBytes, r.sizeBytes);
    EXPECT_EQ(got.minSystemVersion, r.minSystemVersion);
    // publishedAt is not kept and reads back empty.
    EXPECT_FALSE(got.publishedAt);
    EXPECT_EQ(got.notes, r.notes);
    EXPECT_EQ(got.artifactType, r.artifactType);
    EXPECT_EQ(platform::toSeconds(cached->resolvedAt), 1'700'000'000);

    RemoteVersion bare;
    bare.source = AppSource::macAppStore;
    bare.version = "1";
    // The second write for the same bundle ID replaces the row instead of merging, so fields
    // absent from bare become NULL rather than keeping earlier values.
    db.setResolved("com.a", bare); // replaces
    Peek peek(file);
    EXPECT_EQ(peek.rows("SELECT source, url, size_bytes, artifact_type FROM resolved"),
              (std::vector<std::vector<std::string>>{{"macAppStore", "<null>", "<null>", "<null>"}}));
    auto again = db.getResolved("com.a", 21600);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->remote.sizeBytes);
    EXPECT_FALSE(again->remote.sourceToken);
}

// A stamp from the far future is fresh (it is not older than the maximum age); its date must
// saturate rather than wrap around into the distant past.
TEST_F(DB, AFarFutureStampReadsBackAsALateDate) {
    db.setResolved("com.a", fullRemote());
    Peek peek(file);
    // Each stamp is at or above 9.3e9 seconds; the check below only needs it to read back later
    // than 9.2e9.
    for (const char* stamp : {"1e300", "9e999", "9300000000"}) {
        peek.exec(fmt::format("UPDATE resolved SET resolved_at = {}", stamp));
        auto cached = db.getResolved("com.a", 21600);
        ASSERT_TRUE(cached) << stamp;
        EXPECT_GT(platform::toSeconds(cached->resolvedAt), 9.2e9) << stamp;
    }
}

TEST_F(DB, AStoredSourceThatIsNoRawValueReadsAsNone) {
    db.setResolved("com.a", fullRemote());
    Peek peek(file);
    // None of these texts is a stored source value, so each reads as AppSource::none while the row
    // itself is still returned.
    for (const char* stored : {"Homebrew", "", "brew"}) {
        peek.exec(fmt::format("UPDATE resolved SET source = '{}'", stored));
        auto cached = db.getResolved("com.a", 21600);
        ASSERT_TRUE(cached) << stored;
        EXPECT_EQ(cached->remote.source, AppSource::none) << stored;
    }
}

TEST_F(DB, ExecFailureNamesTheStatementAndLeavesTheConnectionUsable) {
    try {
        // An invalid statement makes exec throw PelError. The message starts with "sqlite exec: ",
        // carries SQLite's own text, and ends with the statement after " sql=".
        db.exec("SELEC nonsense");
        ADD_FAILURE() << "no error";
    } catch (const PelError& e) {
        EXPECT_EQ(e.code(), ErrorCode::INT_UNEXPECTED);
        EXPECT_TRUE(e.message().starts_with("sqlite exec: ")) << e.message();
        EXPECT_TRUE(e.message().ends_with(" sql=SELEC nonsense")) << e.message();
        EXPECT_NE(e.message().find("syntax error"), std::string::npos) << e.message();
        // These internal errors carry no bundle ID and are not marked as fixable by an override.
        EXPECT_FALSE(e.bundleID());
        EXPECT_FALSE(e.overrideCanFix());
    }
    // Both statements in the one string run, so exec accepts a semicolon-separated batch, and the
    // earlier failure left the connection working.
    db.exec("INSERT INTO cache_tokenmap VALUES ('A.app', 'a', 'now'); INSERT INTO cache_tokenmap VALUES "
            "('B.app', 'b', 'now')");
    Peek peek(file);
    EXPECT_EQ(peek.column("SELECT count(*) FROM cache_tokenmap"), std::vector<std::string>{"2"});
}

TEST_F(DB, PurgeDeletesExactlyTheSetappRows) {
    // Only IDs ending in "-setapp", in any letter case, are purged, including the bare "-setapp".
    // "com.c-setapp.x" has it in the middle, "setapp" lacks the dash and "com.d" lacks it
    // entirely, so those three stay.
    for (const char* id : {"com.a-setapp", "com.b-SETAPP", "com.c-setapp.x", "setapp", "com.d", "-setapp"}) {
        RemoteVersion r;
        // A RemoteVersion with only a version set is enough for a row to be stored.
        r.version = "1";
        db.setResolved(id, r);
    }
    db.purgeStaleResolves();
    Peek peek(file);
    EXPECT_EQ(peek.column("SELECT bundle_id FROM resolved ORDER BY bundle_id"),
              (std::vector<std::string>{"com.c-setapp.x", "com.d", "setapp"}));
}

TEST_F(DB, ClearingTheCachesEmptiesAppsAndResolvedOnly) {
    db.setApp(fullApp("/A.app"), 1, 1);
    db.setResolved("com.a", fullRemote());
    db.setTeamID("/A.app", 1, 1, std::string("T"));
    db.clearScanAndResolveCaches();
    EXPECT_FALSE(db.getApp("/A.app", 1, 1));
    // A maximum age of 1e9 s rules out staleness, so the miss means the row is gone.
    EXPECT_FALSE(db.getResolved("com.a", 1e9));
    // The team-ID cache survives the clear.
    EXPECT_TRUE(db.getTeamID("/A.app", 1, 1));
}

TEST_F(DB, EventsStoreNullForAbsentValues) {
    // Arguments follow the column order ts, run, event, bundle ID, source, code, success, json;
    // std::nullopt is stored as NULL and success as 0 or 1.
    db.insertEvent("2026-01-01T00:00:00Z", "01RUN", "app_resolved", "com.a", "sparkle", std::nullopt, false,
                   "{}");
    db.insertEvent("2026-01-01T00:00:01Z", "01RUN", "run_started", std::nullopt, std::nullopt, "NET_DNS",
                   true, "{\"a\":1}");
    db.insertEvent("2026-01-01T00:00:02Z", "01RUN", "x", std::nullopt, std::nullopt, std::nullopt,
                   std::nullopt, "{}");
    Peek peek(file);
    // ids are assigned in insert order, 1 to 3.
    EXPECT_EQ(
        peek.rows(
            "SELECT id, ts, run, event, bundle_id, source, code, success, json FROM run_events ORDER BY id"),
        (std::vector<std::vector<std::string>>{
            {"1", "2026-01-01T00:00:00Z", "01RUN", "app_resolved", "com.a", "sparkle", "<null>", "0", "{}"},
            {"2", "2026-01-01T00:00:01Z", "01RUN", "run_started", "<null>", "<null>", "NET_DNS", "1",
             "{\"a\":1}"},
            {"3", "2026-01-01T00:00:02Z", "01RUN", "x", "<null>", "<null>", "<null>", "<null>", "{}"}}));
}

TEST_F(DB, ConcurrentCallersShareTheOneConnection) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads each write 20 distinct app paths and 20 events through the same store
        // object, and read back their own rows.
        threads.emplace_back([this, t] {
            for (int i = 0; i < 20; ++i) {
                std::string path = fmt::format("/T{}/A{}.app", t, i);
                db.setApp(fullApp(path), i, i);
                EXPECT_TRUE(db.getApp(path, i, i));
                db.insertEvent("ts", "run", "e", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               "{}");
            }
        });
    }
    for (auto& th : threads)
        th.join();
    Peek peek(file);
    // 4 × 20 = 80 rows in each table means no write was lost while the threads contended.
    EXPECT_EQ(peek.column("SELECT count(*) FROM apps"), std::vector<std::string>{"80"});
    EXPECT_EQ(peek.column("SELECT count(*) FROM run_events"), std::vector<std::string>{"80"});
}

// ---- A store that cannot be opened ----

TEST_F(DB, OpeningReportsSqliteErrors) {
    TempDir tmp;
    writeText(tmp / "garbage.db", std::string(4096, 'G'));
    // A directory at the database path already fails at open.
    fs::create_directories(tmp / "dir.db");
    struct Case {
        fs::path path;
        const char* prefix;
    };
    const Case cases[] = {
        {tmp / "garbage.db", "sqlite exec: file is not a database sql=PRAGMA journal_mode=WAL"},
        {tmp / "dir.db", "sqlite open: "},
        {tmp / "missing/folder/pel.db", "sqlite open: unable to open database file"},
    };
    for (const auto& c : cases) {
        try {
            // This overload takes no clock argument.
            pelkit::DB db(Url::fromFilePath(c.path.string()));
            ADD_FAILURE() << c.path << ": opened";
        } catch (const PelError& e) {
            EXPECT_EQ(e.code(), ErrorCode::INT_UNEXPECTED);
            EXPECT_TRUE(e.message().starts_with(c.prefix)) << e.message();
        }
    }
    // The failed open left the file's bytes untouched.
    EXPECT_EQ(readText(tmp / "garbage.db"), std::string(4096, 'G'));
}

TEST_F(DB, AnUnopenableFileGivesAStoreThatStillWorksWithoutACache) {
    TempDir tmp;
    fs::path file = tmp / "pel.db";
    writeText(file, std::string(4096, 'G'));
    ::testing::internal::CaptureStderr();
    // openOrDisconnected prints the open error to stderr, with its code in brackets, and still
    // returns a store whose isOpen() is false.
    auto db = pelkit::DB::openOrDisconnected(Url::fromFilePath(file.string()));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("DB open failed: [INT_UNEXPECTED] sqlite exec: file is not a database"))
        << err;
    ASSERT_TRUE(db);
    EXPECT_FALSE(db->isOpen());

    // Each cache method on the disconnected store does nothing: writes are dropped without
    // throwing and reads miss.
    db->setTeamID("/A.app", 1, 1, std::string("T"));
    EXPECT_EQ(db->getTeamID("/A.app", 1, 1), std::nullopt);
    db->setApp(fullApp("/A.app"), 1, 1);
    EXPECT_FALSE(db->getApp("/A.app", 1, 1));
    db->deleteApp("/A.app");
    db->setResolved("com.a", fullRemote());
    EXPECT_FALSE(db->getResolved("com.a", 21600));
    db->insertEvent("ts", "run", "e", std::nullopt, std::nullopt, std::nullopt, true, "{}");
    db->clearScanAndResolveCaches();
    db->purgeStaleResolves();
    try {
        // exec differs: it throws "database not open" instead of ignoring the statement.
        db->exec("SELECT 1");
        ADD_FAILURE() << "no error";
    } catch (const PelError& e) {
        EXPECT_EQ(e.message(), "sqlite exec: database not open sql=SELECT 1");
    }
    EXPECT_EQ(readText(file), std::string(4096, 'G')); // the user's file is left alone
}

} // namespace
