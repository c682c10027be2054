/*
 * Tests the Mac App Store update source against a local TLS test server. Each test scripts replies
 * for the lookup path and calls latest() for an installed app. It then checks the request the
 * server recorded and the RemoteVersion built from the JSON answer. The fixture wires one HTTP
 * client, run by a manual clock and a virtual sleeper, into the source, so retries and spacing
 * happen without real waiting. Together the tests pin down which answers give a release, how
 * loosely fields are read, and which failures come out as exceptions rather than an empty result.
 */
#include "PelKit/Net/HTTP.hpp"
#include "PelKit/UpdateSources/MacAppStore.hpp"

#include "Support/TestServer.hpp"
#include "Support/VirtualSleeper.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace pelkit;
using pelsupport::Reply;
using pelsupport::TestServer;

namespace {

// Only the bundle ID and the store flag vary; every other field is fixed, so a test's outcome
// depends on those two alone.
InstalledApp storeApp(std::string bundleID = "com.example.notes", bool fromStore = true) {
    return InstalledApp{*Url::parse("file:///Applications/Notes%20Pro.app"),
                        std::move(bundleID),
                        "Notes Pro",
                        "1.0",
                        "100",
                        "Notes Pro",
                        "13.0",
                        std::nullopt,
                        fromStore,
                        false,
                        std::nullopt,
                        {"arm64"}};
}

// A lookup service on the test server, with the client's waits and spacing in virtual time.
class MacAppStore : public ::testing::Test {
protected:
    // Members are built in declaration order. The sleeper needs the clock, the client needs the
    // server's CA file, clock and sleeper, and the source needs the client and the base URL, so
    // reordering these fields would hand out references to objects not yet built.
    TestServer server;
    platform::ManualClock clock;
    pelsupport::VirtualSleeper sleeper{clock};
    HTTP http{{.caFile = server.caFile(), .clock = &clock, .sleeper = &sleeper}};
    MacAppStoreSource source{http, server.baseUrl()};

    // Replaces the scripted replies for the lookup path with just this one, then queries for the
    // default store app, so each call in a loop sees its own answer.
    std::optional<RemoteVersion> lookUp(Reply reply) {
        server.script("/lookup", {std::move(reply)});
        return source.latest(storeApp(), std::nullopt);
    }
};

} // namespace

TEST_F(MacAppStore, AnAppNotFromTheStoreGetsNothingWithoutARequest) {
    server.script("/lookup", {Reply::ok(R"({"results":[{"version":"9.0"}]})")});
    // The app is refused before any network use, even though a usable answer is scripted.
    EXPECT_FALSE(source.latest(storeApp("com.example.notes", false), std::nullopt));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(MacAppStore, AsksTheLookupPathWithBundleIdAndCountry) {
    server.script("/lookup", {Reply::ok(R"({"results":[]})")});
    EXPECT_FALSE(source.latest(storeApp("com.example.notes"), std::nullopt));
    // This bundle ID holds a space and query syntax, to check that it is escaped rather than
    // spliced into the query.
    EXPECT_FALSE(source.latest(storeApp("com.ex ample&country=fr"), std::nullopt));

    auto requests = server.requests("/lookup");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].query, "bundleId=com.example.notes&country=us");
    // The value is percent-encoded, so it cannot add query items of its own.
    EXPECT_EQ(requests[1].query, "bundleId=com.ex%20ample%26country%3Dfr&country=us");
    EXPECT_EQ(requests[0].header("User-Agent"), http.userAgent());
}

TEST_F(MacAppStore, AFullAnswerBecomesAStoreReleaseWithoutDownload) {
    // Price, release notes, file size and release date are present but unused; only version, track
    // ID and minimum OS version reach the result.
    auto remote = lookUp(Reply::ok(R"({"resultCount":1,"results":[{"version":"2.4.1","trackId":497799835,
        "minimumOsVersion":"12.0","price":4.99,"releaseNotes":"x","fileSizeBytes":"123",
        "currentVersionReleaseDate":"2024-01-01T00:00:00Z"}]})"));
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->source, AppSource::macAppStore);
    EXPECT_EQ(remote->sourceToken, "497799835");
    EXPECT_EQ(remote->version, "2.4.1");
    EXPECT_EQ(remote->minSystemVersion, "12.0");
    EXPECT_EQ(remote->notes, "Mac App Store \u2014 update via App Store.app");
    EXPECT_FALSE(remote->buildVersion);
    EXPECT_FALSE(remote->downloadURL);
    EXPECT_FALSE(remote->sha256);
    EXPECT_FALSE(remote->sizeBytes);
    EXPECT_FALSE(remote->publishedAt);
    EXPECT_FALSE(remote->artifactType);
}

TEST_F(MacAppStore, AnswersThatNameNoReleaseGiveNothing) {
    const char* bodies[] = {
        R"({"resultCount":0,"results":[]})",
        R"({"resultCount":0})",
        R"({"results":{"version":"1.0"}})",
        R"({"results":"1.0"})",
        R"({"results":[1]})",
        R"({"results":[{"version":"2.0"},"x"]})",
        R"({"results":[null]})",
        R"({"results":[{"trackId":42}]})",
        R"({"results":[{"version":2}]})",
        R"({"results":[{"version":null}]})",
        R"([{"version":"2.0"}])",
        R"("2.0")",
        "null",
    };
    // A release needs results to be an array whose first entry is an object with a string version.
    // The case with a trailing string shows that one non-object entry rejects the whole answer,
    // even when the first entry is usable.
    for (const char* body : bodies)
        EXPECT_FALSE(lookUp(Reply::ok(body))) << body;
}

TEST_F(MacAppStore, ReadsTrackIdAndMinimumSystemLoosely) {
    struct Case {
        const char* result;
        std::optional<std::string> token;
        std::optional<std::string> minimum;
    };
    // Track IDs that are JSON integers, negative or as large as the unsigned 64-bit maximum, or
    // strings are kept as text. Any other type leaves the token empty without dropping the
    // release, and the minimum OS version is kept only when it is a string.
    const Case cases[] = {
        {R"({"version":"1","trackId":42})", "42", std::nullopt},
        {R"({"version":"1","trackId":-7})", "-7", std::nullopt},
        {R"({"version":"1","trackId":18446744073709551615})", "18446744073709551615", std::nullopt},
        {R"({"version":"1","trackId":"id42"})", "id42", std::nullopt},
        {R"({"version":"1","trackId":""})", "", std::nullopt},
        {R"({"version":"1","trackId":4.5})", std::nullopt, std::nullopt},
        {R"({"version":"1","trackId":true})", std::nullopt, std::nullopt},
        {R"({"version":"1","trackId":[42]})", std::nullopt, std::nullopt},
        {R"({"version":"1","minimumOsVersion":"11.0"})", std::nullopt, "11.0"},
        {R"({"version":"1","minimumOsVersion":11})", std::nullopt, std::nullopt},
        {R"({"version":"1","minimumOsVersion":{"v":"11"}})", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        auto remote = lookUp(Reply::ok(std::string(R"({"results":[)") + c.result + "]}"));
        ASSERT_TRUE(remote) << c.result;
        EXPECT_EQ(remote->version, "1") << c.result;
        EXPECT_EQ(remote->sourceToken, c.token) << c.result;
        EXPECT_EQ(remote->minSystemVersion, c.minimum) << c.result;
    }
}

TEST_F(MacAppStore, OnlyTheFirstResultCounts) {
    auto remote =
        lookUp(Reply::ok(R"({"results":[{"version":"1.5","trackId":1},{"version":"9.0","trackId":2}]})"));
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->version, "1.5");
    EXPECT_EQ(remote->sourceToken, "1");
}

TEST_F(MacAppStore, TheStatusIsNotExamined) {
    // The HTTP status is ignored: a 404 body without results gives nothing, while a 404 body with
    // results still yields a release.
    EXPECT_FALSE(
        lookUp(Reply::withStatus(404, R"({"errorMessage":"Invalid value(s) for key(s): [bundleId]"})")));
    auto remote = lookUp(Reply::withStatus(404, R"({"results":[{"version":"3.0"}]})"));
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->version, "3.0");
}

TEST_F(MacAppStore, ABodyThatIsNotJsonThrowsTheDecoderError) {
    for (int status : {200, 404}) {
        for (const char* body : {"<html>busy</html>", "", R"({"results":[)"}) {
            server.script("/lookup", {Reply::withStatus(status, body)});
            // Bodies that are not JSON, including empty and truncated ones, throw the JSON
            // library's own parse error unwrapped, whatever the status.
            EXPECT_THROW(source.latest(storeApp(), std::nullopt), nlohmann::json::parse_error)
                << status << " " << body;
        }
    }
}

TEST_F(MacAppStore, ClientErrorsPropagateUnchanged) {
    server.script("/lookup", {Reply::withStatus(503)});
    try {
        source.latest(storeApp(), std::nullopt);
        FAIL() << "expected a PelError";
    } catch (const PelError& e) {
        // The error keeps the client's code and carries no source or bundle ID, so the store
        // source adds no context of its own.
        EXPECT_EQ(e.code(), ErrorCode::NET_HTTP_5XX);
        EXPECT_FALSE(e.source());
        EXPECT_FALSE(e.bundleID());
    }
    // One 503 is scripted, yet three requests are recorded: the client retries server errors
    // before giving up, and the virtual sleeper keeps those waits out of real time.
    EXPECT_EQ(server.requests("/lookup").size(), 3u);
}

TEST_F(MacAppStore, IsTheStoreKindAndBuildsItsURLFromTheBase) {
    HTTP http;
    // Built without a base, the source falls back to its default lookup host.
    MacAppStoreSource source(http);
    EXPECT_EQ(source.kind(), AppSource::macAppStore);
    EXPECT_EQ(source.lookupURL("com.example.a")->text(),
              "https://itunes.apple.com/lookup?bundleId=com.example.a&country=us");
    // A trailing slash on the base is absorbed, so the path never gains a doubled slash.
    MacAppStoreSource trailing(http, "https://127.0.0.1:9/");
    EXPECT_EQ(trailing.lookupURL("a.b")->text(), "https://127.0.0.1:9/lookup?bundleId=a.b&country=us");
}
