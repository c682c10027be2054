/*
 * Checks the Sparkle update source against feeds served by a local HTTPS test server. The fixture
 * builds one HTTP client that trusts the server's CA file and runs on a manual clock and virtual
 * sleeper. Each test scripts a reply for a feed path and then asks a SparkleSource for the latest
 * release of a made-up installed app. Together the tests pin down which item becomes the release
 * and which feed address is used. They also cover how HTTP and parse failures become error codes,
 * channel and minimum-system filtering, the stale-feed check, concurrent use of one source, size
 * parsing and relative download addresses.
 */
#include "PelKit/Core/Config.hpp"
#include "PelKit/Net/HTTP.hpp"
#include "PelKit/UpdateSources/Sparkle.hpp"
#include "Support/TestServer.hpp"
#include "Support/VirtualSleeper.hpp"

#include <gtest/gtest.h>

using namespace pelkit;
using pelsupport::Reply;

namespace {

// Wraps item markup in an RSS channel that declares the sparkle namespace prefix, so the sparkle:
// attributes written by item() belong to a declared namespace; the items string is inserted
// unchanged.
std::string feedOf(const std::string& items) {
    return "<?xml version=\"1.0\"?><rss "
           "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
           "<channel>" +
           items + "</channel></rss>";
}

// Builds one item whose enclosure has a fixed length of 100, a download address and short version
// both taken from version, and any extra attributes appended as raw text; for example item("1.2")
// points at Foo-1.2.zip with shortVersionString 1.2.
std::string item(const std::string& version, const std::string& extra = "") {
    return "<item><enclosure url=\"https://dl.example/Foo-" + version +
           ".zip\" length=\"100\" "
           "sparkle:shortVersionString=\"" +
           version + "\" " + extra + "/></item>";
}

// gtest builds a fresh fixture for each test, so scripted replies and recorded requests never
// carry over from one test to the next.
class SparkleSource : public ::testing::Test {
protected:
    pelsupport::TestServer server;
    platform::ManualClock clock;
    // Declared after clock because members are constructed in declaration order, and the sleeper
    // must be built from an existing clock.
    pelsupport::VirtualSleeper sleeper{clock};
    std::unique_ptr<HTTP> http;
    // The running system version used by the minimum-system filter; the cases in
    // ChannelAndMinimumSystemFilters depend on it being 14.5.
    platform::SystemVersion system{14, 5, 0};

    // The client is built here, once the server exists, so it can take the server's CA file for
    // its HTTPS checks and the manual clock and virtual sleeper for any timing it does.
    void SetUp() override {
        HTTPOptions options;
        options.caFile = server.caFile();
        options.clock = &clock;
        options.sleeper = &sleeper;
        http = std::make_unique<HTTP>(options);
    }

    // shortVersion may be nullopt for an app with no known version, and withFeed false leaves
    // sparkleFeedURL unset so the app has no feed of its own.
    InstalledApp app(std::optional<std::string> shortVersion = "1.0", bool withFeed = true) {
        InstalledApp a;
        a.path = Url::fromFilePath("/Applications/Foo.app");
        a.bundleID = "com.example.foo";
        a.name = "Foo";
        a.shortVersion = shortVersion;
        if (withFeed) a.sparkleFeedURL = server.url("/appcast.xml");
        return a;
    }

    // Each call builds a separate SparkleSource over the shared client and system version.
    std::optional<RemoteVersion> latest(const InstalledApp& a, const std::optional<OverrideEntry>& o = {}) {
        pelkit::SparkleSource source(*http, system);
        return source.latest(a, o);
    }

    // Returns the PelError that latest throws; if latest returns normally, the test is marked
    // failed and a placeholder INT_UNEXPECTED error is returned so the caller can still read its
    // fields.
    PelError failure(const InstalledApp& a, const std::optional<OverrideEntry>& o = {}) {
        try {
            latest(a, o);
        } catch (const PelError& e) {
            return e;
        }
        ADD_FAILURE() << "no error";
        return PelError(ErrorCode::INT_UNEXPECTED, "");
    }
};

// Items arrive as 1.2, 1.10 with build 110, 1.10, then 1.9, and 1.10 must win. That means versions
// compare by their numeric parts, since as text 1.9 would sort above 1.10.
TEST_F(SparkleSource, NewestItemBecomesTheRelease) {
    server.script("/appcast.xml", {Reply::ok(feedOf(item("1.2") + item("1.10", "sparkle:version=\"110\"") +
                                                    item("1.10") + item("1.9")))});
    auto r = latest(app());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source, AppSource::sparkle);
    EXPECT_EQ(r->sourceToken, server.url("/appcast.xml").text());
    EXPECT_EQ(r->version, "1.10");
    EXPECT_EQ(r->buildVersion, "110"); // the first of the equal versions
    EXPECT_EQ(r->downloadURL->text(), "https://dl.example/Foo-1.10.zip");
    EXPECT_EQ(r->sizeBytes, 100);
    // The enclosure has no hash, date, notes or type attributes, so each of these optional fields
    // stays empty.
    EXPECT_FALSE(r->sha256);
    EXPECT_FALSE(r->publishedAt);
    EXPECT_FALSE(r->notes);
    EXPECT_FALSE(r->artifactType);
    // Exactly one fetch of the feed, and it carries a User-Agent header.
    ASSERT_EQ(server.requests("/appcast.xml").size(), 1u);
    EXPECT_TRUE(server.requests("/appcast.xml")[0].header("User-Agent"));
}

// An override with a parseable feed address takes priority over the app's own feed and becomes the
// source token. An override that does not parse is ignored and the app's feed is used instead.
// With no feed of its own and no usable override, the result is empty rather than an error.
TEST_F(SparkleSource, FeedAddressRule) {
    server.script("/override.xml", {Reply::ok(feedOf(item("3.0")))});
    server.script("/appcast.xml", {Reply::ok(feedOf(item("2.0")))});
    OverrideEntry good;
    good.sparkleFeedURL = server.url("/override.xml").text();
    EXPECT_EQ(latest(app(), good)->version, "3.0");
    EXPECT_EQ(latest(app(), good)->sourceToken, server.url("/override.xml").text());

    OverrideEntry bad;
    bad.sparkleFeedURL = "not a url";
    EXPECT_EQ(latest(app(), bad)->version, "2.0");

    EXPECT_FALSE(latest(app("1.0", false)));
    EXPECT_FALSE(latest(app("1.0", false), bad));
    // Only the call with the unparseable override reached the app's feed: both good-override calls
    // went to override.xml, and the feedless calls fetched nothing.
    EXPECT_EQ(server.requests("/appcast.xml").size(), 1u);
}

// Failed fetches become errors tagged with the sparkle source. A 404 and a 503 both give
// SRC_FEED_404 but with different messages naming the feed address. A body that is not valid XML
// gives SRC_FEED_MALFORMED whatever the status.
TEST_F(SparkleSource, FetchFailures) {
    server.script("/appcast.xml", {Reply::withStatus(404, "<html>missing</html>")});
    auto e = failure(app());
    EXPECT_EQ(e.code(), ErrorCode::SRC_FEED_404);
    EXPECT_EQ(e.message(), "feed 404 " + server.url("/appcast.xml").text());
    EXPECT_EQ(e.source(), AppSource::sparkle);

    server.script("/appcast.xml", {Reply::withStatus(503)});
    e = failure(app());
    EXPECT_EQ(e.code(), ErrorCode::SRC_FEED_404);
    EXPECT_EQ(e.message(), "feed unreachable " + server.url("/appcast.xml").text());

    // The unclosed <br> makes this body invalid XML, so the parse error is reported instead of the
    // 403 status.
    server.script("/appcast.xml", {Reply::withStatus(403, "<html><body>Forbidden<br></body></html>")});
    e = failure(app());
    EXPECT_EQ(e.code(), ErrorCode::SRC_FEED_MALFORMED);
    EXPECT_EQ(e.message().rfind("XML parse failed: ", 0), 0u);

    // This body is well-formed XML with no items, and the test expects an empty result rather than
    // an error, even though the status is 403.
    server.script("/appcast.xml", {Reply::withStatus(403, "<html><body>Forbidden</body></html>")});
    EXPECT_FALSE(latest(app()));

    // An empty 200 body fails to parse and is reported as malformed.
    server.script("/appcast.xml", {Reply::ok("")});
    EXPECT_EQ(failure(app()).code(), ErrorCode::SRC_FEED_MALFORMED);

    // Other client errors pass through unchanged.
    auto plain = app();
    // The test relies on nothing listening on port 1 of the loopback address, and expects the
    // client's own error to reach the caller without being rewrapped as a sparkle error.
    plain.sparkleFeedURL = Url::parse("http://127.0.0.1:1/appcast.xml");
    try {
        latest(plain);
        // Reached only if latest returned instead of throwing.
        ADD_FAILURE();
    } catch (const PelError& err) {
        EXPECT_NE(err.source(), AppSource::sparkle);
    }
}

// Each case gives the feed items, an optional override channel and the expected version. Without a
// channel, only channel-less items and items marked stable in any case count. An override channel,
// matched regardless of case, adds its own items and still drops other channels. A minimum system
// above 14.5 drops an item.
TEST_F(SparkleSource, ChannelAndMinimumSystemFilters) {
    struct Case {
        const char* name;
        std::string items;
        std::optional<std::string> channel;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"beta dropped by default", item("1.1") + item("2.0", "sparkle:channel=\"beta\""), {}, "1.1"},
        {"stable in any case stays", item("1.1") + item("1.5", "sparkle:channel=\"STABLE\""), {}, "1.5"},
        {"override Beta keeps beta and channel-less",
         item("1.1") + item("2.0", "sparkle:channel=\"beta\"") + item("3.0", "sparkle:channel=\"nightly\""),
         "Beta", "2.0"},
        {"no item of the channel: nothing", item("2.0", "sparkle:channel=\"beta\""), {}, std::nullopt},
        {"minimum 14.0 stays, 15 drops",
         item("1.4", "sparkle:minimumSystemVersion=\"14.0\"") +
             item("2.0", "sparkle:minimumSystemVersion=\"15\""),
         {},
         "1.4"},
        {"minimum equal to the running system stays",
         item("1.6", "sparkle:minimumSystemVersion=\"14.5\""),
         {},
         "1.6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.script("/appcast.xml", {Reply::ok(feedOf(c.items))});
        // A case without a channel passes no override at all, rather than an override with an
        // empty channel.
        std::optional<OverrideEntry> o;
        if (c.channel) {
            o = OverrideEntry{};
            o->channel = c.channel;
        }
        auto r = latest(app(), o);
        // Compares the version or nullopt, so a case that expects no release also fails when a
        // release comes back.
        EXPECT_EQ(r ? std::optional<std::string>(r->version) : std::nullopt, c.want);
    }
}

// A feed whose newest version is below the installed 1.3 raises SRC_FEED_STALE with both versions
// in the message. A matching version, or an app with no known version, gets the feed's release.
TEST_F(SparkleSource, StaleFeed) {
    server.script("/appcast.xml", {Reply::ok(feedOf(item("1.2")))});
    auto e = failure(app("1.3"));
    EXPECT_EQ(e.code(), ErrorCode::SRC_FEED_STALE);
    EXPECT_EQ(e.message(), "feed advertises 1.2 but installed is 1.3");
    EXPECT_EQ(latest(app(std::nullopt))->version, "1.2");
    EXPECT_EQ(latest(app("1.2"))->version, "1.2");
}

// Two threads call latest on one source at the same time: one reads a 200-item feed so the calls
// are likely to overlap, the other reads a separate feed. Each must get its own feed's newest
// version; 1.199 beats 1.99 only under numeric comparison.
TEST_F(SparkleSource, ParsesRunAtOnceThroughOneSource) {
    std::string items;
    for (int i = 0; i < 200; ++i)
        items += item("1." + std::to_string(i));
    server.script("/appcast.xml", {Reply::ok(feedOf(items))});
    server.script("/other.xml", {Reply::ok(feedOf(item("9.0")))});
    pelkit::SparkleSource source(*http, system);
    auto other = app();
    other.sparkleFeedURL = server.url("/other.xml", "localhost");
    std::optional<RemoteVersion> a, b;
    // The lambda captures a by reference; joining before a is read makes the write visible and
    // keeps the locals alive for the thread.
    std::thread t([&] { a = source.latest(app(), {}); });
    b = source.latest(other, {});
    t.join();
    EXPECT_EQ(a->version, "1.199");
    EXPECT_EQ(b->version, "9.0");
}

// Lengths of zero or below give no size, and a leading plus sign is accepted. The feed is written
// inline here so that the length attribute can vary.
TEST_F(SparkleSource, PublishedSizeBelowOneByteIsNoSize) {
    struct Case {
        const char* length;
        std::optional<std::int64_t> size;
    } cases[] = {{"0", std::nullopt}, {"-1", std::nullopt}, {"-77679755", std::nullopt}, {"1", 1}, {"+2", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        server.script(
            "/appcast.xml",
            {Reply::ok(feedOf(std::string("<item><enclosure url=\"https://dl.example/a.zip\" length=\"") +
                              c.length + "\" sparkle:shortVersionString=\"2.0\"/></item>"))});
        auto r = latest(app());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->sizeBytes, c.size);
        EXPECT_FALSE(r->sha256);
    }
}

// A relative enclosure address is resolved against the address the feed was fetched from. A bare
// name resolves against the override feed's folder; a path starting with a slash resolves against
// the host, keeping the https scheme.
TEST_F(SparkleSource, RelativeEnclosureAddressIsResolvedAgainstTheFeedFetched) {
    server.script("/feeds/appcast.xml",
                  {Reply::ok(feedOf(
                      "<item><enclosure url=\"Spectrum.zip\" sparkle:shortVersionString=\"2.0\"/></item>"))});
    server.script("/appcast.xml",
                  {Reply::ok(feedOf(
                      "<item><enclosure url=\"/dl/Foo.zip\" sparkle:shortVersionString=\"2.0\"/></item>"))});
    OverrideEntry o;
    o.sparkleFeedURL = server.url("/feeds/appcast.xml").text();
    auto viaOverride = latest(app(), o);
    ASSERT_TRUE(viaOverride && viaOverride->downloadURL);
    EXPECT_EQ(viaOverride->downloadURL->text(), server.url("/feeds/Spectrum.zip").text());
    EXPECT_EQ(viaOverride->downloadURL->scheme(), "https");

    auto own = latest(app());
    ASSERT_TRUE(own && own->downloadURL);
    EXPECT_EQ(own->downloadURL->text(), server.url("/dl/Foo.zip").text());
}

} // namespace
