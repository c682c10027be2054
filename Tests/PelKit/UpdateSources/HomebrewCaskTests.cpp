/*
 * Tests a Homebrew cask update source against a cask API on a local test server. The source
 * fetches the catalogue, keeps it in memory, and writes casks.json and token-map.json under a
 * temporary home directory. It then answers lookups by app file name, by bundle identifier or by
 * an override token. The fixture gives the HTTP client and the source one ManualClock and a
 * VirtualSleeper, so cache ages, reload intervals and retry waits all run in virtual time. Each
 * test scripts the server's replies, drives `latest` or `token`, and checks the answers, request
 * counts, file bytes and modification times.
 */
#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/DB.hpp"
#include "PelKit/Core/Journal.hpp"
#include "PelKit/Net/HTTP.hpp"
#include "PelKit/UpdateSources/HomebrewCask.hpp"

#include "Support/CatalogueBuilder.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestServer.hpp"
#include "Support/VirtualSleeper.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

using namespace pelkit;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pelsupport::readText;
using pelsupport::Reply;
using pelsupport::TestServer;
using pelsupport::writeText;

namespace {

// The catalogue has two casks. "editor" has the given version, the app Editor.app, and an
// uninstall `quit` of com.example.editor. Its variations add "-arm" or "-intel" to the version.
// "noversion" has no version field. Braces are doubled because fmt treats single braces as
// placeholders, so catalogue("1.0") yields version "1.0" and variation "1.0-arm".
std::string catalogue(const std::string& version) {
    return fmt::format(
        R"([{{"token":"editor","version":"{0}","url":"https://example.com/e.dmg","sha256":"abc","desc":"Editor",)"
        R"("artifacts":[{{"app":["Editor.app"]}},{{"uninstall":[{{"quit":"com.example.editor"}}]}}],)"
        R"("variations":{{"arm64_sequoia":{{"version":"{0}-arm"}},"sequoia":{{"version":"{0}-intel"}}}}}},)"
        R"({{"token":"noversion","artifacts":[{{"app":["Broken.app"]}}]}}])",
        version);
}

// The defaults match cask "editor" by both file name and bundle identifier. A different file name
// with the default bundle ID tests the bundle-identifier path alone.
InstalledApp app(const std::string& fileName = "Editor.app",
                 const std::string& bundleID = "com.example.editor") {
    InstalledApp a;
    a.path = Url::fromFilePath("/Applications/" + fileName);
    a.bundleID = bundleID;
    a.name = "Editor";
    return a;
}

// Only caskToken is set, so tests can see that an override token is used as given.
OverrideEntry withCaskToken(std::string token) {
    OverrideEntry e;
    e.caskToken = std::move(token);
    return e;
}

// The error a call ended with: its code for a PelError, nullopt for any other error.
template <class F> std::optional<ErrorCode> failure(F&& f, bool* threw = nullptr) {
    // This is reset first, so the caller reads false when `f` returns normally.
    if (threw) *threw = false;
    try {
        f();
    } catch (const PelError& e) {
        if (threw) *threw = true;
        return e.code();
    } catch (const std::exception&) {
        if (threw) *threw = true;
    }
    return std::nullopt;
}

// A cask API on the test server, a home directory of its own, and virtual time for the client's
// waits and for cache ages. The clock starts at the real time, so the files the source writes are
// "just modified" on it.
class HomebrewCask : public ::testing::Test {
protected:
    pelsupport::TempDir tmp{"pel-brew"};
    // Redirects the home directory into `tmp`, so PelPaths puts the cache directory and both cache
    // files inside this test's own folder.
    pelkit::testing::ScopedHomeOverride home{tmp.path()};
    TestServer server;
    // Members are built in declaration order, so the clock exists before the sleeper and the HTTP
    // client that take its address.
    platform::ManualClock clock{std::chrono::system_clock::now()};
    pelsupport::VirtualSleeper sleeper{clock};
    HTTP http{{.caFile = server.caFile(), .clock = &clock, .sleeper = &sleeper}};

    fs::path cacheFile() const { return PelPaths::caskCacheFile().filePath(); }
    fs::path tokenMapFile() const { return PelPaths::tokenMapFile().filePath(); }

    // By default the source runs on release 14 on arm64. The variation test shows that this
    // selects no variation, so the answer is the cask's base version.
    HomebrewCaskOptions options(int major = 14, CpuArchitecture arch = CpuArchitecture::arm64) {
        HomebrewCaskOptions o;
        o.baseURL = server.baseUrl();
        o.clock = &clock;
        o.systemVersion = platform::SystemVersion{major, 0, 0};
        o.architecture = arch;
        return o;
    }

    // Counts every request recorded for the catalogue path, including retries the HTTP client
    // makes within one call.
    std::size_t fetches() const { return server.requests("/api/cask.json").size(); }

    void serve(std::vector<Reply> replies) { server.script("/api/cask.json", std::move(replies)); }

    // Sets the file's modification time `age` before the clock's now (negative: in the future).
    void setAge(const fs::path& file, std::chrono::seconds age) {
        auto when = clock.now() - age;
        // Nanoseconds since the epoch are split into whole seconds and a remainder for timespec.
        // Access and modification times are both set to that value.
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
        // A failing ASSERT here returns only from this helper; the calling test keeps running.
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }

    static std::optional<std::pair<time_t, long>> mtimeOf(const fs::path& file) {
        struct stat st {};
        // A missing file gives nullopt, so comparing two results also tells whether a file exists.
        if (::stat(file.c_str(), &st) != 0) return std::nullopt;
        // Seconds and nanoseconds are both kept, so an equality check catches any rewrite, even
        // one within the same second.
        return std::pair{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }

    void cacheCatalogue(const std::string& body, std::chrono::seconds age) {
        // The cache directory must exist before the file can be written into it.
        PelPaths::ensureDirs();
        writeText(cacheFile(), body);
        setAge(cacheFile(), age);
    }
};

} // namespace

TEST_F(HomebrewCask, FetchesOnceWritesBothCacheFilesAndAnswersFromMemory) {
    const std::string body = catalogue("1.0");
    serve({Reply::ok(body)});
    HomebrewCaskSource source(http, nullptr, options());
    EXPECT_EQ(source.kind(), AppSource::homebrew);

    auto r = source.latest(app(), std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source, AppSource::homebrew);
    EXPECT_EQ(r->sourceToken, "editor");
    EXPECT_EQ(r->version, "1.0");
    EXPECT_EQ(r->downloadURL->text(), "https://example.com/e.dmg");
    EXPECT_EQ(r->sha256, "abc");
    EXPECT_EQ(r->notes, "Editor");
    EXPECT_EQ(r->artifactType, "app");

    auto requests = server.requests("/api/cask.json");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("User-Agent"), http.userAgent());
    EXPECT_EQ(readText(cacheFile()), body);
    // The map's keys are app file names in sorted order. It includes the cask that has no version,
    // since mapping a name needs no version.
    EXPECT_EQ(readText(tokenMapFile()), R"({"Broken.app":"noversion","Editor.app":"editor"})");
    // The cache directory is made readable by its owner only.
    EXPECT_EQ(pelsupport::modeOf(PelPaths::cacheDir().filePath()), 0700);
    EXPECT_EQ(source.totalCasks(), 2u);
    EXPECT_EQ(source.totalMapped(), 2u);

    // No cask lists Other.app, so this answer comes through the uninstall `quit` bundle
    // identifier.
    EXPECT_EQ(source.latest(app("Other.app"), std::nullopt)->version, "1.0"); // by bundle identifier
    // When neither the file name nor the bundle identifier matches, the answer is empty, not an
    // error.
    EXPECT_FALSE(source.latest(app("Other.app", "com.other"), std::nullopt));
    // All three lookups after the first were answered from memory.
    EXPECT_EQ(fetches(), 1u);
}

TEST_F(HomebrewCask, CacheFileIsUsedWhileYoungerThanSixHours) {
    struct Case {
        const char* name;
        std::chrono::seconds age;
        bool fetched;
    } cases[] = {
        {"five hours", 5h, false},     {"just under six hours", 6h - 1s, false},
        {"six hours", 6h, true},       {"seven hours", 7h, true},
        {"in the future", -1h, false},
    };
    serve({Reply::ok(catalogue("fetched"))});
    std::size_t before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case writes the cache file again, so the previous case's fetched catalogue never
        // leaks into the next one.
        cacheCatalogue(catalogue("cached"), c.age);
        HomebrewCaskSource source(http, nullptr, options());
        EXPECT_EQ(source.latest(app(), std::nullopt)->version, c.fetched ? "fetched" : "cached");
        EXPECT_EQ(fetches() - before, c.fetched ? 1u : 0u);
        EXPECT_EQ(readText(cacheFile()), catalogue(c.fetched ? "fetched" : "cached"));
        // Each case counts only the requests it made itself.
        before = fetches();
    }
}

TEST_F(HomebrewCask, FreshCacheFileThatIsNoCatalogueIsFetchedAgain) {
    // The file is only an hour old, but it does not parse as a catalogue, so the source fetches
    // instead of using it.
    cacheCatalogue("<html>oops</html>", 1h);
    serve({Reply::ok(catalogue("fetched"))});
    HomebrewCaskSource source(http, nullptr, options());
    EXPECT_EQ(source.latest(app(), std::nullopt)->version, "fetched");
    EXPECT_EQ(fetches(), 1u);
    EXPECT_EQ(readText(cacheFile()), catalogue("fetched"));
}

TEST_F(HomebrewCask, AnAnswerThatIsNoCatalogueNeverReplacesTheCacheFile) {
    const std::string good = catalogue("cached");
    const std::string body = catalogue("fetched");
    struct Case {
        const char* name;
        Reply reply;
        // A case with nullopt must still throw (checked through `threw`), but not with a PelError.
        std::optional<ErrorCode> code; // nullopt: the decoder's own error
    } cases[] = {
        {"404 page", Reply::withStatus(404, "<html>Not Found</html>"), ErrorCode::SRC_FEED_404},
        {"403 with a catalogue", Reply::withStatus(403, body), ErrorCode::SRC_FEED_MALFORMED},
        {"HTML with 200", Reply::ok("<html>maintenance</html>"), std::nullopt},
        {"object", Reply::ok(R"({"error":"rate limited"})"), ErrorCode::SRC_FEED_MALFORMED},
        {"array of numbers", Reply::ok("[1,2,3]"), ErrorCode::SRC_FEED_MALFORMED},
        {"cut short", Reply::ok(body.substr(0, body.size() / 2)), std::nullopt},
        {"server error", Reply::withStatus(503), ErrorCode::NET_HTTP_5XX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // At seven hours the cache file is stale, so each case reaches the server.
        cacheCatalogue(good, 7h);
        const auto modified = mtimeOf(cacheFile());
        serve({c.reply});
        HomebrewCaskSource source(http, nullptr, options());
        bool threw = false;
        EXPECT_EQ(failure([&] { source.latest(app(), std::nullopt); }, &threw), c.code);
        EXPECT_TRUE(threw);
        EXPECT_EQ(readText(cacheFile()), good);
        // The file must not even be rewritten with the same bytes: its timestamp stays unchanged.
        EXPECT_EQ(mtimeOf(cacheFile()), modified);
        // Nothing was loaded into memory, so the next call has no catalogue to fall back on.
        EXPECT_EQ(source.totalCasks(), 0u);

        // The bad answer cost one failed call, not six hours: the next call asks again.
        serve({Reply::ok(body)});
        // The clock has not moved, so the failure did not count as a fresh load.
        EXPECT_EQ(source.latest(app(), std::nullopt)->version, "fetched");
        EXPECT_EQ(readText(cacheFile()), body);
    }
}

TEST_F(HomebrewCask, AFailedFirstFetchLeavesNoCacheFile) {
    serve({Reply::withStatus(404, "gone")});
    HomebrewCaskSource source(http, nullptr, options());
    EXPECT_EQ(failure([&] { source.latest(app(), std::nullopt); }), ErrorCode::SRC_FEED_404);
    EXPECT_FALSE(fs::exists(cacheFile()));
    // Neither file is created before a fetch succeeds.
    EXPECT_FALSE(fs::exists(tokenMapFile()));
}

TEST_F(HomebrewCask, CatalogueInMemoryIsLoadedAgainAfterSixHours) {
    serve({Reply::ok(catalogue("1.0"))});
    HomebrewCaskSource source(http, nullptr, options());
    EXPECT_EQ(source.latest(app(), std::nullopt)->version, "1.0");

    serve({Reply::ok(catalogue("2.0"))});
    // The in-memory catalogue's age is measured on the virtual clock. At one second under six
    // hours it is still used.
    clock.advance(6h - 1s);
    EXPECT_EQ(source.latest(app(), std::nullopt)->version, "1.0");
    EXPECT_EQ(fetches(), 1u);

    // This puts the age at six hours and one second, past the limit, so the next call reloads.
    clock.advance(2s);
    EXPECT_EQ(source.latest(app(), std::nullopt)->version, "2.0");
    EXPECT_EQ(fetches(), 2u);
    EXPECT_EQ(readText(cacheFile()), catalogue("2.0"));
}

TEST_F(HomebrewCask, TokenMapIsWrittenOnlyWhenItsContentChanges) {
    serve({Reply::ok(catalogue("1.0"))});
    HomebrewCaskSource source(http, nullptr, options());
    ASSERT_TRUE(source.latest(app(), std::nullopt));
    // The map's timestamp is moved an hour back, so any rewrite of the file would show as a
    // changed modification time.
    setAge(tokenMapFile(), 1h);
    const auto written = mtimeOf(tokenMapFile());

    // A new release of the same casks maps the same names to the same tokens: the file stays.
    serve({Reply::ok(catalogue("2.0"))});
    // Just past six hours, so this call reloads the catalogue.
    clock.advance(6h + 1s);
    EXPECT_EQ(source.latest(app(), std::nullopt)->version, "2.0");
    EXPECT_EQ(mtimeOf(tokenMapFile()), written);

    // A different map replaces it.
    serve({Reply::ok(R"([{"token":"writer","version":"3.0","url":"https://example.com/w.dmg",)"
                     R"("artifacts":[{"app":["Editor.app"]}]}])")});
    clock.advance(6h + 1s);
    EXPECT_EQ(source.latest(app(), std::nullopt)->version, "3.0");
    // The new map has only the one name, now pointing to the new token.
    EXPECT_EQ(readText(tokenMapFile()), R"({"Editor.app":"writer"})");
}

TEST_F(HomebrewCask, AFailedReloadKeepsAnsweringFromThePreviousCatalogue) {
    // A database-backed journal records the source's failure events, which are read back at the
    // end.
    DB db{Url::fromFilePath((tmp / "pel.db").string()), clock};
    Journal journal{"01TESTRUN000", &db, clock};
    serve({Reply::ok(catalogue("1.0"))});
    HomebrewCaskSource source(http, &journal, options());
    ASSERT_EQ(source.latest(app(), std::nullopt)->version, "1.0");

    // Stale and the service unreachable: answers keep coming from memory, one attempt and one
    // journal event per quarter hour, in virtual time.
    clock.advance(7h);
    serve({Reply::withStatus(503)});
    std::size_t before = fetches();
    EXPECT_EQ(source.latest(app(), std::nullopt)->version, "1.0");
    // The HTTP client may retry a 503, and each retry is a request. So the requests per attempt
    // are measured here, not assumed.
    const std::size_t perAttempt = fetches() - before;
    EXPECT_GE(perAttempt, 1u);
    // Retry waits go through the virtual sleeper. This count shows whether any later call tried
    // again.
    const std::size_t waits = sleeper.waits().size();
    const auto failedAt = clock.now();
    // For the next fourteen minutes, each call answers from memory without any request or wait.
    for (int minute = 1; minute < 15; ++minute) {
        clock.advance(1min);
        EXPECT_EQ(source.latest(app(), std::nullopt)->version, "1.0");
    }
    EXPECT_EQ(fetches(), before + perAttempt);
    EXPECT_EQ(sleeper.waits().size(), waits);

    // Moves the clock to exactly fifteen minutes after the failed attempt ended, the moment the
    // source retries.
    clock.advance(failedAt + 15min - clock.now());
    EXPECT_EQ(source.latest(app(), std::nullopt)->version, "1.0");
    EXPECT_EQ(fetches(), before + 2 * perAttempt);

    // An answer that is no catalogue is a failed reload too; casks.json stays as it was.
    clock.advance(15min);
    // A truncated body. The parser cannot read it, and it must not reach casks.json.
    serve({Reply::ok("[{\"token\":")});
    EXPECT_EQ(source.latest(app(), std::nullopt)->version, "1.0");
    // Token lookup also keeps working from the previous catalogue.
    EXPECT_EQ(source.token(app(), std::nullopt), "editor");
    EXPECT_EQ(source.totalCasks(), 2u);
    EXPECT_EQ(readText(cacheFile()), catalogue("1.0"));

    journal.flush();
    std::vector<Json> events;
    std::istringstream lines(readText(journal.file().filePath()));
    for (std::string line; std::getline(lines, line);)
        events.push_back(Json::parse(line));
    // Three attempts were made: two with 503 replies and one truncated body. Each one logged one
    // event and each call in between logged none.
    ASSERT_EQ(events.size(), 3u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i]["event"], "source_failed");
        EXPECT_EQ(events[i]["source"], "homebrew");
        // A catalogue reload is not about one app, so the event carries no bundle identifier.
        EXPECT_FALSE(events[i].contains("bundleID"));
        EXPECT_TRUE(events[i]["message"].get<std::string>().starts_with("cask catalogue reload failed: "));
    }
    EXPECT_EQ(events[0]["code"], "NET_HTTP_5XX");
    // The truncated body gives INT_UNEXPECTED, not a feed error code.
    EXPECT_EQ(events[2]["code"], "INT_UNEXPECTED");

    // Back online: the next attempt replaces the catalogue, and the six hours start again.
    clock.advance(15min);
    serve({Reply::ok(catalogue("2.0"))});
    EXPECT_EQ(source.latest(app(), std::nullopt)->version, "2.0");
    EXPECT_EQ(readText(cacheFile()), catalogue("2.0"));
    before = fetches();
    // The six-hour limit is counted from the successful reload, not from the first load.
    clock.advance(6h - 1s);
    EXPECT_EQ(source.latest(app(), std::nullopt)->version, "2.0");
    EXPECT_EQ(fetches(), before);
}

TEST_F(HomebrewCask, WithoutACatalogueInMemoryEveryCallFailsAndAsksAgain) {
    serve({Reply::withStatus(503)});
    HomebrewCaskSource source(http, nullptr, options());
    // Without a catalogue to fall back on, the error reaches the caller.
    EXPECT_EQ(failure([&] { source.latest(app(), std::nullopt); }), ErrorCode::NET_HTTP_5XX);
    const std::size_t perAttempt = fetches();
    EXPECT_EQ(failure([&] { source.latest(app(), std::nullopt); }), ErrorCode::NET_HTTP_5XX);
    // Without a catalogue there is no fifteen-minute pause: the second call asks the server right
    // away.
    EXPECT_EQ(fetches(), 2 * perAttempt);
}

TEST_F(HomebrewCask, CallsDuringAReloadAnswerFromMemoryWithoutWaiting) {
    serve({Reply::ok(catalogue("1.0"))});
    HomebrewCaskSource source(http, nullptr, options());
    ASSERT_EQ(source.latest(app(), std::nullopt)->version, "1.0");
    clock.advance(7h);

    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // The handler blocks the reload request until the test sets `release`.
    server.on("/api/cask.json", [&](const pelsupport::RecordedRequest&) {
        // Bounded only so that a call that does wait fails the test instead of hanging it.
        std::unique_lock lock(m);
        cv.wait_for(lock, 20s, [&] { return release; });
        return Reply::ok(catalogue("2.0"));
    });
    std::optional<RemoteVersion> reloaded;
    std::thread reloading([&] { reloaded = source.latest(app(), std::nullopt); });
    // Polls in real time for up to about twenty seconds until the reload request arrives. The
    // initial load was request one.
    for (int i = 0; i < 20000 && fetches() < 2; ++i)
        std::this_thread::sleep_for(1ms);
    const bool held = fetches() == 2;
    // The reload is held at the server: this call must not wait for it.
    if (held) {
        // Runs only if the reload is really held, so a missed hold cannot block the test. The
        // stale catalogue must be returned at once.
        EXPECT_EQ(source.latest(app(), std::nullopt)->version, "1.0");
    }
    {
        // `release` is set under the mutex before notifying, so the handler's predicate cannot
        // miss it.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    reloading.join();
    // Checked only after the join, so a failed assertion never leaves the thread running.
    ASSERT_TRUE(held) << "the reload never reached the server";
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->version, "2.0");
    EXPECT_EQ(source.latest(app(), std::nullopt)->version, "2.0");
}

TEST_F(HomebrewCask, TwoFirstCallsAtOnceLoadOnce) {
    Reply slow = Reply::ok(catalogue("1.0"));
    // The delay keeps the first load in progress while the second call starts.
    slow.delay = 300ms;
    serve({slow});
    HomebrewCaskSource source(http, nullptr, options());
    std::optional<RemoteVersion> a, b;
    std::thread first([&] { a = source.latest(app(), std::nullopt); });
    // The second call uses a different file name, so its answer comes through the bundle
    // identifier from the same single load.
    std::thread second([&] { b = source.latest(app("Other.app"), std::nullopt); });
    first.join();
    second.join();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->version, "1.0");
    EXPECT_EQ(b->version, "1.0");
    EXPECT_EQ(fetches(), 1u);
}

TEST_F(HomebrewCask, VariationFollowsTheReleaseAndTheArchitecture) {
    serve({Reply::ok(catalogue("1"))});
    struct Case {
        int major;
        CpuArchitecture arch;
        const char* version;
    } cases[] = {
        {15, CpuArchitecture::arm64, "1-arm"},
        {15, CpuArchitecture::x86_64, "1-intel"},
        {14, CpuArchitecture::arm64, "1"},
        {16, CpuArchitecture::arm64, "1"},
    };
    for (const Case& c : cases) {
        HomebrewCaskSource source(http, nullptr, options(c.major, c.arch));
        EXPECT_EQ(source.latest(app(), std::nullopt)->version, c.version) << c.major;
    }
    // Production defaults: Apple silicon and the running release.
    HomebrewCaskSource defaults(http);
    EXPECT_EQ(defaults.variationKey(),
              variationKey(platform::runningSystemVersion().major, CpuArchitecture::arm64));
}

TEST_F(HomebrewCask, TokenOrderAndAnswersWithoutAToken) {
    serve({Reply::ok(catalogue("1.0"))});
    HomebrewCaskSource source(http, nullptr, options());
    // Before the load only an override can name a token, and asking does not load.
    EXPECT_EQ(source.token(app(), std::nullopt), std::nullopt);
    EXPECT_EQ(source.token(app(), withCaskToken("custom")), "custom");
    EXPECT_EQ(fetches(), 0u);

    // Calling `latest` with an override does load the catalogue. An unknown override token gives
    // an empty answer, not an error.
    EXPECT_FALSE(source.latest(app(), withCaskToken("no-such-cask")));
    EXPECT_EQ(source.token(app(), std::nullopt), "editor");
    EXPECT_EQ(source.token(app("Other.app"), std::nullopt), "editor");
    // The file name wins over the bundle identifier: Broken.app maps to "noversion", although the
    // bundle ID belongs to "editor".
    EXPECT_EQ(source.token(app("Broken.app", "com.example.editor"), std::nullopt), "noversion");
    EXPECT_FALSE(source.latest(app("Unknown.app", "com.unknown"), std::nullopt));
    try {
        // The matched cask has no version, so a PelError names the cask and the source.
        source.latest(app("Broken.app"), std::nullopt);
        FAIL() << "expected an error";
    } catch (const PelError& e) {
        EXPECT_EQ(e.code(), ErrorCode::SRC_FEED_MALFORMED);
        EXPECT_EQ(e.message(), "cask noversion has no version");
        EXPECT_EQ(e.source(), AppSource::homebrew);
    }
}

TEST_F(HomebrewCask, FileSystemFailures) {
    serve({Reply::ok(catalogue("1.0"))});
    {
        SCOPED_TRACE("cache directory cannot be made");
        // A plain file at the cache directory's path makes creating that directory fail. This
        // happens before any request is sent.
        writeText(tmp / ".cache", "a file where a folder belongs");
        HomebrewCaskSource source(http, nullptr, options());
        EXPECT_THROW(source.latest(app(), std::nullopt), fs::filesystem_error);
        EXPECT_EQ(fetches(), 0u);
        fs::remove(tmp / ".cache");
    }
    {
        SCOPED_TRACE("casks.json cannot be written");
        PelPaths::ensureDirs();
        // Writing "blocker" into the cache file's path turns that path into a directory, so
        // casks.json cannot be written.
        writeText(cacheFile() / "blocker", "x");
        HomebrewCaskSource source(http, nullptr, options());
        EXPECT_THROW(source.latest(app(), std::nullopt), fs::filesystem_error);
        // The server's count carries over from the first block, which made none. So this block
        // fetched once before its write failed.
        EXPECT_EQ(fetches(), 1u);
        // When casks.json cannot be saved, the fetched catalogue is not kept in memory either.
        EXPECT_EQ(source.totalCasks(), 0u);
        fs::remove_all(cacheFile());
    }
    {
        SCOPED_TRACE("token-map.json cannot be written");
        // This blocks the token map the same way. Failing to write it does not stop the answer.
        writeText(tokenMapFile() / "blocker", "x");
        HomebrewCaskSource source(http, nullptr, options());
        EXPECT_EQ(source.latest(app(), std::nullopt)->version, "1.0");
        EXPECT_TRUE(fs::is_directory(tokenMapFile()));
    }
}

TEST_F(HomebrewCask, GeneratedCatalogueThroughTheWholeSource) {
    // The generated catalogue has 2000 casks. The loop below picks one that has an app name,
    // shares it with no other cask and has a version other than "latest".
    const pelsupport::GeneratedCatalogue generated = pelsupport::buildCatalogue(2000, 3);
    serve({Reply::ok(generated.json)});
    HomebrewCaskSource source(http, nullptr, options());
    const pelsupport::GeneratedCask* withApp = nullptr;
    for (const auto& cask : generated.casks) {
        if (cask.appName && !cask.sharesWith && cask.release.version != "latest") {
            withApp = &cask;
            break;
        }
    }
    ASSERT_NE(withApp, nullptr);
    // An unknown bundle identifier forces the match to come from the app file name.
    auto r = source.latest(app(*withApp->appName, "com.nobody"), std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sourceToken, withApp->token);
    EXPECT_EQ(source.totalCasks(), 2000u);
    // The cache file keeps the response body byte for byte.
    EXPECT_EQ(readText(cacheFile()), generated.json);
}
