/*
 * Tests the overrides store and the PelPaths home lookup. Overrides::load decodes overrides.json
 * strictly: wrong types throw JsonDecodeError naming the key path, and another schema version
 * throws PelError; unknown keys and nulls are tolerated. setIgnore, clearIgnore and reset write
 * the whole file with sorted keys, and on a failed write they throw and leave both the store and
 * the file as they were. TempDir isolates each case, writeText and readText handle file content,
 * and fileUrl gives the store location; a store built with no URL changes only in memory.
 */
#include "PelKit/Core/Config.hpp"
#include "Platform/Files.hpp"
#include "Support/TempDir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>

using namespace pelkit;
namespace fs = std::filesystem;
using pelsupport::fileUrl;
using pelsupport::readText;
using pelsupport::TempDir;
using pelsupport::writeText;

namespace {

// Makes writes past `bytes` fail with EFBIG (root is not exempt), for one scope.
class FileSizeLimit {
public:
    // Saves the old limit and lowers only the soft limit. SIGXFSZ is ignored first, because its
    // default action ends the process; with it ignored, a write past the limit fails with EFBIG
    // instead.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores the limit and the earlier signal handler.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    void (*oldHandler_)(int);
};

} // namespace

// ---- Home ----

// Sets HOME itself, so it stays out of the Paths suite, whose home override would hide it.
TEST(Config, HomeComesFromHomeThenThePasswordDatabase) {
    // HOME is saved so the end of the test can restore it, or unset it if it was absent.
    const char* old = std::getenv("HOME");
    std::string saved = old ? old : "";
    ::setenv("HOME", "/srv/someone", 1);
    EXPECT_EQ(PelPaths::home(), "/srv/someone");
    // The state directory is home/.local/state/pel/, with a trailing slash.
    EXPECT_EQ(PelPaths::stateDir().filePath(), "/srv/someone/.local/state/pel/");
    ::setenv("HOME", "/", 1);
    // With HOME set to "/" the path starts with a single slash, not a doubled one.
    EXPECT_EQ(PelPaths::cacheDir().filePath(), "/.cache/pel/");
    // An empty or relative HOME is not used; home() falls back to the password database and still
    // returns an absolute path.
    for (const char* unusable : {"", "relative/dir"}) {
        ::setenv("HOME", unusable, 1);
        fs::path fromPasswd = PelPaths::home();
        EXPECT_TRUE(fromPasswd.is_absolute()) << unusable;
    }
    ::unsetenv("HOME");
    EXPECT_TRUE(PelPaths::home().is_absolute());
    {
        // While the override is in scope it takes precedence over HOME.
        pelkit::testing::ScopedHomeOverride o("/override/home");
        EXPECT_EQ(PelPaths::home(), "/override/home");
    }
    if (old)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
}

// ---- Decoding ----

TEST(Config, BadDocumentsFailNamingTheKeyPath) {
    struct Case {
        const char* json;
        const char* keyPath;
    };
    // Input that is not an object, does not parse, or holds a number out of double range fails at
    // "(root)". A missing field or a field of the wrong type fails at its dotted path, and array
    // elements are named by index. In the last case the valid entry "a" comes first, so the path
    // must name the failing entry, not the first one.
    const Case cases[] = {
        {R"([])", "(root)"},
        {R"("text")", "(root)"},
        {R"({"schemaVersion": 1)", "(root)"},                  // not JSON at all
        {R"({"schemaVersion": 1e999, "apps": {}})", "(root)"}, // beyond any number
        {R"({"schemaVersion": 1, "apps": {"com.x": {"note": -1e999}}})", "(root)"},
        {R"({"apps": {}})", "schemaVersion"},
        {R"({"schemaVersion": 1})", "apps"},
        {R"({"schemaVersion": "1", "apps": {}})", "schemaVersion"},
        {R"({"schemaVersion": 1.5, "apps": {}})", "schemaVersion"},
        {R"({"schemaVersion": null, "apps": {}})", "schemaVersion"},
        {R"({"schemaVersion": 1, "apps": []})", "apps"},
        {R"({"schemaVersion": 1, "apps": null})", "apps"},
        {R"({"schemaVersion": 1, "apps": {"com.x": "ignore"}})", "apps.com.x"},
        {R"({"schemaVersion": 1, "apps": {"com.x": null}})", "apps.com.x"},
        {R"({"schemaVersion": 1, "apps": {"com.x": {"ignore": "yes"}}})", "apps.com.x.ignore"},
        {R"({"schemaVersion": 1, "apps": {"com.x": {"useBrew": 1}}})", "apps.com.x.useBrew"},
        {R"({"schemaVersion": 1, "apps": {"com.x": {"channel": 5}}})", "apps.com.x.channel"},
        {R"({"schemaVersion": 1, "apps": {"com.x": {"note": {}}}})", "apps.com.x.note"},
        {R"({"schemaVersion": 1, "apps": {"com.x": {"previousBundleIDs": "com.y"}}})",
         "apps.com.x.previousBundleIDs"},
        {R"({"schemaVersion": 1, "apps": {"com.x": {"previousBundleIDs": ["a", 2]}}})",
         "apps.com.x.previousBundleIDs[1]"},
        {R"({"schemaVersion": 1, "apps": {"a": {}, "com.x": {"ignoreReason": true}}})",
         "apps.com.x.ignoreReason"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        writeText(tmp / "overrides.json", c.json);
        try {
            Overrides::load(fileUrl(tmp / "overrides.json"));
            ADD_FAILURE() << c.json << ": loaded";
        } catch (const platform::JsonDecodeError& e) {
            EXPECT_EQ(e.keyPath(), c.keyPath) << c.json;
            // The key path must also appear in the error's message text.
            EXPECT_NE(std::string(e.what()).find(c.keyPath), std::string::npos) << e.what();
        }
    }
}

TEST(Config, LenientWhereTheFormatAllows) {
    struct Case {
        const char* json;
        std::map<std::string, OverrideEntry> apps;
    };
    OverrideEntry ignored;
    ignored.ignore = true;
    // null reads as absent. Unknown keys are ignored at any level, and keys are case-sensitive:
    // "Ignore" is unknown, and com.X and com.x are two entries. An empty entry is still kept as an
    // entry.
    const Case cases[] = {
        {R"({"schemaVersion": 1, "apps": {}})", {}},
        {R"({"schemaVersion": 1, "apps": {"com.x": {}}})", {{"com.x", {}}}},
        {R"({"schemaVersion": 1, "apps": {"com.x": {"ignore": null, "channel": null, "previousBundleIDs": null}}})",
         {{"com.x", {}}}},
        {R"({"schemaVersion": 1, "future": [1], "apps": {"com.x": {"Ignore": "x", "extra": 3, "ignore": true}}})",
         {{"com.x", ignored}}},
        {R"({"schemaVersion": 1, "apps": {"com.X": {}, "com.x": {"ignore": true}}})",
         {{"com.X", {}}, {"com.x", ignored}}},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        writeText(tmp / "overrides.json", c.json);
        auto store = Overrides::load(fileUrl(tmp / "overrides.json"));
        EXPECT_EQ(store->all(), c.apps) << c.json;
        EXPECT_EQ(store->count(), static_cast<int>(c.apps.size()));
    }
}

TEST(Config, OtherSchemaVersionsAreRefused) {
    for (std::int64_t version : {0, 2, -1, 100}) {
        TempDir tmp;
        // The doubled braces are fmt's escape for literal braces in the JSON.
        writeText(tmp / "overrides.json", fmt::format(R"({{"schemaVersion": {}, "apps": {{}}}})", version));
        try {
            Overrides::load(fileUrl(tmp / "overrides.json"));
            ADD_FAILURE() << version;
        } catch (const PelError& e) {
            // Only version 1 loads; any other value gets this code, and the error names no bundle,
            // no source and no fix by override.
            EXPECT_EQ(e.code(), ErrorCode::INT_UNEXPECTED);
            EXPECT_EQ(e.message(),
                      fmt::format("overrides.json schemaVersion {} unsupported (want 1)", version));
            EXPECT_FALSE(e.bundleID());
            EXPECT_FALSE(e.source());
            EXPECT_FALSE(e.overrideCanFix());
        }
    }
}

// A directory at the file's path is reported as a read error (EISDIR), not treated as a missing
// file.
TEST(Config, AFolderAtThePathIsAReadError) {
    TempDir tmp;
    fs::create_directories(tmp / "config/overrides.json");
    try {
        Overrides::load(fileUrl(tmp / "config/overrides.json"));
        ADD_FAILURE() << "loaded";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), EISDIR);
    }
}

// ---- Writing ----

TEST(Config, RoundTripKeepsEveryFieldAndWritesSortedWithoutNulls) {
    TempDir tmp;
    fs::path path = tmp / "overrides.json";
    // Positional fields follow OverrideEntry's declaration order (ignore, ignoreReason, caskToken,
    // sparkleFeedURL, versionField, versionTransform, expectedTeamID, previousBundleIDs, channel,
    // note, bucket, useBrew), not the sorted key order of the output.
    OverrideEntry full{true,
                       "beta is broken",
                       "my-cask",
                       "https://example.com/a/cast.xml",
                       "CFBundleVersion",
                       "strip-v",
                       "ABCDE12345",
                       std::vector<std::string>{"com.old", "com.older"},
                       "beta",
                       "a note …",
                       "minor",
                       false};
    OverrideEntry sparse;
    sparse.bucket = "major";
    // The first value is the schema version, then the apps map.
    Overrides store(OverridesFile{1, {{"com.full", full}, {"com.sparse", sparse}}}, fileUrl(path));
    // The file is written at this call; an empty reason is stored as "" rather than left out.
    store.setIgnore("com.new", "");

    auto loaded = Overrides::load(fileUrl(path));
    EXPECT_EQ(loaded->file(), store.file());
    EXPECT_EQ(loaded->entry("com.full"), full);
    EXPECT_EQ(loaded->entry("com.new")->ignoreReason, "");

    std::string text = readText(path);
    EXPECT_EQ(text.find("null"), std::string::npos);
    // The expected text has keys sorted at every level, two-space indentation and a final newline.
    // Unset optional fields are left out, so the sparse entry has only its bucket.
    EXPECT_EQ(text, "{\n"
                    "  \"apps\": {\n"
                    "    \"com.full\": {\n"
                    "      \"bucket\": \"minor\",\n"
                    "      \"caskToken\": \"my-cask\",\n"
                    "      \"channel\": \"beta\",\n"
                    "      \"expectedTeamID\": \"ABCDE12345\",\n"
                    "      \"ignore\": true,\n"
                    "      \"ignoreReason\": \"beta is broken\",\n"
                    "      \"note\": \"a note …\",\n"
                    "      \"previousBundleIDs\": [\n"
                    "        \"com.old\",\n"
                    "        \"com.older\"\n"
                    "      ],\n"
                    "      \"sparkleFeedURL\": \"https://example.com/a/cast.xml\",\n"
                    "      \"useBrew\": false,\n"
                    "      \"versionField\": \"CFBundleVersion\",\n"
                    "      \"versionTransform\": \"strip-v\"\n"
                    "    },\n"
                    "    \"com.new\": {\n"
                    "      \"ignore\": true,\n"
                    "      \"ignoreReason\": \"\"\n"
                    "    },\n"
                    "    \"com.sparse\": {\n"
                    "      \"bucket\": \"major\"\n"
                    "    }\n"
                    "  },\n"
                    "  \"schemaVersion\": 1\n"
                    "}\n");
}

TEST(Config, UnknownKeysAreGoneAfterTheNextWrite) {
    TempDir tmp;
    fs::path path = tmp / "overrides.json";
    writeText(path, R"({"schemaVersion": 1, "top": 1, "apps": {"com.x": {"note": "n", "mystery": [1, 2]}}})");
    auto store = Overrides::load(fileUrl(path));
    // Any mutation rewrites the file, even one that changes nothing, so this call drops the
    // unknown "top" and "mystery" keys while known fields such as note survive.
    store->clearIgnore("com.absent");
    EXPECT_EQ(readText(path).find("mystery"), std::string::npos);
    EXPECT_EQ(readText(path).find("top"), std::string::npos);
    EXPECT_EQ(Overrides::load(fileUrl(path))->entry("com.x")->note, "n");
}

TEST(Config, AMissingFileIsCreatedWithItsFolderAtTheFirstChange) {
    TempDir tmp;
    fs::path path = tmp / "state/deeper/overrides.json";
    // A missing file loads as an empty store bound to the same URL.
    auto store = Overrides::load(fileUrl(path));
    EXPECT_EQ(store->count(), 0);
    EXPECT_EQ(store->url(), fileUrl(path));
    EXPECT_FALSE(fs::exists(tmp / "state")); // loading writes nothing

    // The first change creates the missing folders and the file.
    store->setIgnore("com.example.App", "too noisy");
    auto j = Json::parse(readText(path));
    EXPECT_EQ(j, Json::parse(R"({"schemaVersion": 1,
        "apps": {"com.example.App": {"ignore": true, "ignoreReason": "too noisy"}}})"));
}

TEST(Config, ClearIgnoreWithoutAnEntryStillWritesTheFile) {
    TempDir tmp;
    fs::path path = tmp / "overrides.json";
    auto store = Overrides::load(fileUrl(path));
    store->clearIgnore("com.none");
    // The written file holds the schema version and an empty apps map.
    EXPECT_EQ(Json::parse(readText(path)), Json::parse(R"({"schemaVersion": 1, "apps": {}})"));
}

TEST(Config, AStoreWithoutUrlChangesButNeverWrites) {
    TempDir tmp;
    fs::path old = fs::current_path();
    // The working directory moves into the temporary folder so that any stray relative write would
    // show up there.
    fs::current_path(tmp.path());
    Overrides store(OverridesFile{}, std::nullopt);
    store.setIgnore("com.x", "r");
    EXPECT_EQ(store.ignoredEntries(), (std::vector<IgnoredEntry>{{"com.x", "r"}}));
    store.clearIgnore("com.x");
    EXPECT_EQ(store.count(), 0);
    fs::current_path(old);
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(Config, AFileWhereTheFolderShouldBeFailsAndLeavesTheStoreAsItWas) {
    TempDir tmp;
    writeText(tmp / "state", "I am a file");
    // A plain file sits where the state folder should be, so the folder cannot be created.
    Overrides store(OverridesFile{}, fileUrl(tmp / "state/overrides.json"));
    // The error reaches the caller.
    EXPECT_THROW(store.setIgnore("com.a", "first"), fs::filesystem_error);
    EXPECT_EQ(readText(tmp / "state"), "I am a file");
    EXPECT_FALSE(store.entry("com.a")) << "a change that was not saved is not kept";

    fs::remove(tmp / "state");
    // Once the folder can be made, the file holds only com.b, not the com.a change that failed.
    store.setIgnore("com.b", "second"); // the next write stores only what succeeded
    auto loaded = Overrides::load(fileUrl(tmp / "state/overrides.json"));
    EXPECT_EQ(loaded->ignoredEntries(), (std::vector<IgnoredEntry>{{"com.b", "second"}}));
}

// Every mutator, with a folder where the file should be: the write fails (also as root), the error
// reaches the caller, and the store, its listing and the file on disk are as before the call.
TEST(Config, EveryFailedMutationLeavesTheStoreAsBeforeTheCall) {
    OverridesFile before;
    before.apps["com.ignored"].ignore = true;
    before.apps["com.ignored"].ignoreReason = "noisy";
    before.apps["com.kept"].ignore = true;
    before.apps["com.kept"].caskToken = "kept";
    before.apps["com.plain"].note = "hand-written";
    struct Case {
        const char* name;
        std::function<void(Overrides&)> mutate;
    };
    const Case cases[] = {
        {"ignore a new app", [](Overrides& o) { o.setIgnore("com.new", "why"); }},
        {"ignore an app with other fields", [](Overrides& o) { o.setIgnore("com.plain", "why"); }},
        {"re-ignore with another reason", [](Overrides& o) { o.setIgnore("com.ignored", "other"); }},
        {"unignore, entry removed", [](Overrides& o) { o.clearIgnore("com.ignored"); }},
        {"unignore, entry kept", [](Overrides& o) { o.clearIgnore("com.kept"); }},
        {"unignore an unknown app", [](Overrides& o) { o.clearIgnore("com.absent"); }},
        {"reset", [](Overrides& o) { o.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // The nested folder makes sure the final check sees the original directory tree, not a
        // recreated empty folder.
        fs::create_directories(tmp / "overrides.json/inside");
        Overrides store(before, fileUrl(tmp / "overrides.json"));
        EXPECT_THROW(c.mutate(store), fs::filesystem_error);
        EXPECT_EQ(store.file(), before);
        EXPECT_EQ(store.ignoredEntries(),
                  (std::vector<IgnoredEntry>{{"com.ignored", "noisy"}, {"com.kept", std::nullopt}}));
        EXPECT_TRUE(fs::is_directory(tmp / "overrides.json/inside"));
    }
}

TEST(Config, AFailedWriteLeavesTheOldFileIntact) {
    TempDir tmp;
    fs::path path = tmp / "overrides.json";
    std::string old = R"({"schemaVersion": 1, "apps": {"com.keep": {"note": "old"}}})";
    writeText(path, old);
    auto store = Overrides::load(fileUrl(path));
    {
        // Any write that makes the file larger than the old content fails; the 4096-character
        // reason makes sure the new file is larger.
        FileSizeLimit limit(old.size());
        try {
            store->setIgnore("com.big", std::string(4096, 'r'));
            ADD_FAILURE() << "no error";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code().value(), EFBIG);
        }
    }
    EXPECT_EQ(readText(path), old);
    // The folder still holds exactly one entry, so nothing is left beside the old file.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator{}), 1);
    EXPECT_FALSE(store->entry("com.big"));
    EXPECT_EQ(store->all().at("com.keep").note, "old");
}

// ---- Ignore and unignore ----

TEST(Config, TransitionsFollowTheRules) {
    // with builds an OverrideEntry and applies the given setter to it; the lambdas below use the
    // comma operator to set several fields in one statement.
    auto with = [](auto set) {
        OverrideEntry e;
        set(e);
        return e;
    };
    struct Case {
        const char* name;
        std::optional<OverrideEntry> before;
        bool ignore; // true: setIgnore("why"), false: clearIgnore
        std::optional<OverrideEntry> after;
    };
    // setIgnore sets ignore and replaces the reason while keeping other fields. clearIgnore
    // removes an entry that holds nothing but ignore data, including an empty entry. Otherwise it
    // leaves the entry with ignore false and no reason, and useBrew set to false still counts as
    // content.
    const Case cases[] = {
        {"ignore new", std::nullopt, true, with([](auto& e) { e.ignore = true, e.ignoreReason = "why"; })},
        {"ignore again replaces the reason", with([](auto& e) { e.ignore = true, e.ignoreReason = "old"; }),
         true, with([](auto& e) { e.ignore = true, e.ignoreReason = "why"; })},
        {"ignore keeps other fields", with([](auto& e) { e.caskToken = "c", e.ignore = false; }), true,
         with([](auto& e) { e.caskToken = "c", e.ignore = true, e.ignoreReason = "why"; })},
        {"clear only-ignore removes", with([](auto& e) { e.ignore = true, e.ignoreReason = "r"; }), false,
         std::nullopt},
        {"clear empty entry removes", OverrideEntry{}, false, std::nullopt},
        {"clear absent stays absent", std::nullopt, false, std::nullopt},
        {"clear keeps bucket",
         with([](auto& e) { e.ignore = true, e.ignoreReason = "r", e.bucket = "major"; }), false,
         with([](auto& e) { e.ignore = false, e.bucket = "major"; })},
        {"clear keeps useBrew false", with([](auto& e) { e.ignore = true, e.useBrew = false; }), false,
         with([](auto& e) { e.ignore = false, e.useBrew = false; })},
        {"clear never-ignored with note", with([](auto& e) { e.note = "n"; }), false,
         with([](auto& e) { e.ignore = false, e.note = "n"; })},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        OverridesFile f;
        if (c.before) f.apps["com.t"] = *c.before;
        // com.other is a bystander that each transition must leave untouched.
        f.apps["com.other"].channel = "beta";
        Overrides store(f, fileUrl(tmp / "o.json"));
        if (c.ignore)
            store.setIgnore("com.t", "why");
        else
            store.clearIgnore("com.t");
        EXPECT_EQ(store.entry("com.t"), c.after) << c.name;
        EXPECT_EQ(store.entry("com.other")->channel, "beta") << c.name;
        // What was written to disk must load back equal to the store in memory.
        EXPECT_EQ(Overrides::load(fileUrl(tmp / "o.json"))->file(), store.file()) << c.name;
    }
}

TEST(Config, ClearKeepsAnEntryForEachOtherField) {
    using Setter = void (*)(OverrideEntry&);
    // Each field alone keeps the entry after a clear, even an empty caskToken, an empty list or
    // useBrew true.
    const std::pair<const char*, Setter> fields[] = {
        {"caskToken", [](OverrideEntry& e) { e.caskToken = ""; }},
        {"sparkleFeedURL", [](OverrideEntry& e) { e.sparkleFeedURL = "u"; }},
        {"versionField", [](OverrideEntry& e) { e.versionField = "v"; }},
        {"versionTransform", [](OverrideEntry& e) { e.versionTransform = "t"; }},
        {"expectedTeamID", [](OverrideEntry& e) { e.expectedTeamID = "T"; }},
        {"previousBundleIDs", [](OverrideEntry& e) { e.previousBundleIDs = std::vector<std::string>{}; }},
        {"channel", [](OverrideEntry& e) { e.channel = "c"; }},
        {"note", [](OverrideEntry& e) { e.note = "n"; }},
        {"bucket", [](OverrideEntry& e) { e.bucket = "patch"; }},
        {"useBrew", [](OverrideEntry& e) { e.useBrew = true; }},
    };
    for (const auto& [name, set] : fields) {
        OverrideEntry e;
        e.ignore = true;
        e.ignoreReason = "r";
        set(e);
        // No URL, so nothing is written; only the in-memory result is checked.
        Overrides store(OverridesFile{1, {{"com.t", e}}}, std::nullopt);
        store.clearIgnore("com.t");
        auto after = store.entry("com.t");
        ASSERT_TRUE(after) << name;
        EXPECT_EQ(after->ignore, false) << name;
        EXPECT_FALSE(after->ignoreReason) << name;
    }
}

TEST(Config, ListsOnlyIgnoredEntriesInByteOrder) {
    OverridesFile f;
    f.apps["com.a"].ignore = true;
    f.apps["com.B"].ignore = true;
    f.apps["com.B"].ignoreReason = "why";
    f.apps["com.c"].ignore = false;
    f.apps["com.d"].note = "n";
    f.apps["com.Z"].ignore = true;
    f.apps["com.Z"].ignoreReason = "";
    Overrides store(f, std::nullopt);
    // Only entries with ignore true are listed, in byte order: uppercase sorts before lowercase,
    // so com.B and com.Z come before com.a. An unset reason lists as nullopt, while "" is kept.
    EXPECT_EQ(store.ignoredEntries(),
              (std::vector<IgnoredEntry>{{"com.B", "why"}, {"com.Z", ""}, {"com.a", std::nullopt}}));
    EXPECT_FALSE(store.entry("com.b")); // exact lookup
}

// Four threads each ignore 25 ids, while a reader thread calls all() at the same time.
TEST(Config, OverlappingChangesAllReachTheFile) {
    TempDir tmp;
    fs::path path = tmp / "overrides.json";
    Overrides store(OverridesFile{}, fileUrl(path));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 25; ++i) {
                std::string id = fmt::format("com.t{}.app{}", t, i);
                store.setIgnore(id, "r");
                // i = 0, 3, …, 24 clears 9 of each thread's 25 ids, leaving 16 per thread.
                if (i % 3 == 0) store.clearIgnore(id);
            }
        });
    }
    std::thread reader([&store] {
        for (int i = 0; i < 200; ++i)
            (void)store.all();
    });
    for (auto& th : threads)
        th.join();
    reader.join();
    EXPECT_EQ(store.count(), 4 * 16);
    // After the concurrent changes, the last file written must match the store's final state.
    EXPECT_EQ(Overrides::load(fileUrl(path))->file(), store.file());
}
