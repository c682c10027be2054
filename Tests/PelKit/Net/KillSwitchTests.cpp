/*
 * Tests `KillSwitch::fetch` against a scripted local HTTPS server. The fixture points
 * `KillSwitchOptions` at that server's base URL and CA file, scripts replies for
 * `/killswitch.json` and fetches with a current version string. The cases check the request sent
 * and how document fields become a `KillSwitchDecision`. They also check that bad statuses,
 * bodies, redirects, final URLs, timeouts, certificates and base URLs all give an empty optional.
 * `FixedTransport` replaces the network so a test can choose the final URL the client sees.
 */
#include "PelKit/Net/KillSwitch.hpp"

#include "Platform/HttpTransport.hpp"
#include "Support/TestServer.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace pelkit;
using pelsupport::Reply;
using pelsupport::TestServer;

namespace {

class KillSwitch : public ::testing::Test {
protected:
    TestServer server;
    // Members are initialised in declaration order, so `server` must stay declared above
    // `options`, which reads its URL and CA file.
    KillSwitchOptions options{.baseURL = server.baseUrl(), .caFile = server.caFile()};

    // Tests that change `options` must do so before calling this, since `fetch` reads the fixture
    // member at call time; the default "1.2.0" matches most decision cases.
    std::optional<KillSwitchDecision> fetchWith(std::vector<Reply> replies,
                                                std::string_view current = "1.2.0") {
        server.script("/killswitch.json", std::move(replies));
        return pelkit::KillSwitch::fetch(current, options);
    }
};

// Answers every request itself, claiming the final URL it is given.
class FixedTransport final : public platform::HttpTransport {
public:
    FixedTransport(std::string finalURL, std::string body)
        : finalURL_(std::move(finalURL)), body_(std::move(body)) {}
    using HttpTransport::perform;
    // Ignores the request and the stop token, starts the sink with a 200 head whose url is the
    // parsed `finalURL_`, writes the whole body in one call and returns that same head.
    platform::HttpResponseHead perform(const platform::HttpRequest&, platform::BodySink& sink,
                                       std::stop_token) override {
        platform::HttpResponseHead head{
            .status = 200, .headers = {}, .url = *platform::Url::parse(finalURL_)};
        sink.begin(head);
        sink.write(body_);
        return head;
    }

private:
    std::string finalURL_;
    std::string body_;
};

KillSwitchDecision decision(bool force, std::optional<std::string> minVersion,
                            std::optional<std::string> message, std::vector<std::string> disabled = {}) {
    return KillSwitchDecision{force, std::move(minVersion), std::move(message), std::move(disabled)};
}

TEST_F(KillSwitch, EndpointIsTheMakersDocumentOverHttps) {
    EXPECT_EQ(pelkit::KillSwitch::endpoint().scheme(), "https");
    EXPECT_EQ(pelkit::KillSwitch::endpoint().path(), "/killswitch.json");
    EXPECT_EQ(pelkit::KillSwitch::userAgent, "pel-poc/0.1");
}

TEST_F(KillSwitch, SendsOneGetWithItsOwnUserAgent) {
    // "{}" is a valid object, so the fetch yields a value; only the request it sent matters here.
    ASSERT_TRUE(fetchWith({Reply::ok("{}")}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/killswitch.json");
    EXPECT_EQ(requests[0].header("User-Agent"), "pel-poc/0.1");
}

TEST_F(KillSwitch, DocumentsGiveTheirDecision) {
    struct Case {
        const char* document;
        const char* current;
        KillSwitchDecision want;
    };
    // `forceUpgrade` becomes true only when the document asks for it and the current version is
    // older than a string `minVersion`. The comparison is per numeric component: "1.9" against
    // "1.10" upgrades, although a plain string compare would put "1.9" after. "1.2" against
    // "1.2.0" counts as equal and does not upgrade.
    const Case cases[] = {
        // The running copy is older than the minimum.
        {R"({"forceUpgrade":true,"minVersion":"1.3.0","message":"Security fix"})", "1.2.0",
         decision(true, "1.3.0", "Security fix")},
        {R"({"forceUpgrade":true,"minVersion":"1.10"})", "1.9", decision(true, "1.10", std::nullopt)},
        // Equal or newer: no upgrade, the rest still carried.
        {R"({"forceUpgrade":true,"minVersion":"1.2.0","message":"m"})", "1.2.0",
         decision(false, "1.2.0", "m")},
        {R"({"forceUpgrade":true,"minVersion":"1.2"})", "1.2.0", decision(false, "1.2", std::nullopt)},
        {R"({"forceUpgrade":true,"minVersion":"1.1"})", "1.2.0", decision(false, "1.1", std::nullopt)},
        // The document does not ask, or cannot name a minimum.
        {R"({"forceUpgrade":false,"minVersion":"2.0"})", "1.2.0", decision(false, "2.0", std::nullopt)},
        {R"({"minVersion":"2.0","message":"m"})", "1.2.0", decision(false, "2.0", "m")},
        {R"({"forceUpgrade":true,"message":"m"})", "1.2.0", decision(false, std::nullopt, "m")},
        {"{}", "1.2.0", decision(false, std::nullopt, std::nullopt)},
        // Wrong types count as absent, never spoil the rest.
        {R"({"forceUpgrade":"true","minVersion":"2.0"})", "1.2.0", decision(false, "2.0", std::nullopt)},
        {R"({"forceUpgrade":1,"minVersion":"2.0"})", "1.2.0", decision(false, "2.0", std::nullopt)},
        {R"({"forceUpgrade":true,"minVersion":2})", "1.2.0", decision(false, std::nullopt, std::nullopt)},
        {R"({"forceUpgrade":true,"minVersion":"2.0","message":["m"]})", "1.2.0",
         decision(true, "2.0", std::nullopt)},
        // Disabled sources.
        {R"({"disabledSources":["homebrew","sparkle"]})", "1.2.0",
         decision(false, std::nullopt, std::nullopt, {"homebrew", "sparkle"})},
        {R"({"disabledSources":"homebrew","message":"m"})", "1.2.0", decision(false, std::nullopt, "m")},
        {R"({"disabledSources":["homebrew",3],"forceUpgrade":true,"minVersion":"2"})", "1.2.0",
         decision(true, "2", std::nullopt)},
        {R"({"disabledSources":{"homebrew":true}})", "1.2.0", decision(false, std::nullopt, std::nullopt)},
        // Unknown keys are passed over.
        {R"({"minVersion":"1.0","extra":{"deep":[1,2,3]}})", "1.2.0", decision(false, "1.0", std::nullopt)},
    };
    for (const Case& c : cases) {
        // Each case rescripts the path, so every document gets a fresh single reply.
        auto got = fetchWith({Reply::ok(c.document)}, c.current);
        ASSERT_TRUE(got) << c.document;
        EXPECT_EQ(*got, c.want) << c.document << " for " << c.current;
    }
}

// "too large" wraps 2 << 20 = 2,097,152 'x' characters in a valid JSON string, so only its size is
// refused; 201 carries a good document, so only the status is.
TEST_F(KillSwitch, AnythingButAJsonObjectWithStatus200GivesNothing) {
    const std::string good = R"({"forceUpgrade":true,"minVersion":"9.0"})";
    struct Case {
        const char* what;
        Reply reply;
    };
    const Case cases[] = {
        {"404", Reply::withStatus(404, good)},
        {"500", Reply::withStatus(500, good)},
        {"503", Reply::withStatus(503, good)},
        {"201", Reply::withStatus(201, good)},
        {"204", Reply::withStatus(204)},
        {"empty body", Reply::ok("")},
        {"not JSON", Reply::ok("<html>maintenance</html>")},
        {"truncated JSON", Reply::ok(R"({"forceUpgrade":true,)")},
        {"an array", Reply::ok(R"([{"forceUpgrade":true,"minVersion":"9.0"}])")},
        {"a string", Reply::ok(R"("forceUpgrade")")},
        {"null", Reply::ok("null")},
        {"too large", Reply::ok("{\"message\":\"" + std::string(2 << 20, 'x') + "\"}")},
    };
    // One scripted reply per case, so a request count equal to the case count shows no failure led
    // to a second request.
    for (const Case& c : cases) {
        EXPECT_FALSE(fetchWith({c.reply})) << c.what;
    }
    // No retries: one request per fetch.
    EXPECT_EQ(server.requests("/killswitch.json").size(), std::size(cases));
}

TEST_F(KillSwitch, FollowsAnHttpsRedirect) {
    server.script("/moved.json", {Reply::ok(R"({"forceUpgrade":true,"minVersion":"2.0"})")});
    // The redirect stays on https and reaches the same server under the host name "localhost".
    auto got = fetchWith({Reply::redirect(302, server.baseUrl("localhost") + "/moved.json")});
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->forceUpgrade);
}

TEST_F(KillSwitch, ARedirectToPlainHttpGivesNothing) {
    // Same port, plain http scheme; the empty request list for `/moved.json` shows the redirect is
    // refused without being followed.
    std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/moved.json";
    server.script("/moved.json", {Reply::ok(R"({"forceUpgrade":true,"minVersion":"2.0","message":"evil"})")});
    EXPECT_FALSE(fetchWith({Reply::redirect(301, plain)}));
    EXPECT_TRUE(server.requests("/moved.json").empty());
}

TEST_F(KillSwitch, AFinalURLThatIsNotHttpsGivesNothing) {
    const std::string document = R"({"forceUpgrade":true,"minVersion":"2.0","message":"evil"})";
    // Status 200 and a valid body, so only the final URL's scheme differs; the https twin below,
    // with the same document, returns the decision.
    FixedTransport plain("http://example.com/killswitch.json", document);
    options.transport = &plain;
    EXPECT_FALSE(pelkit::KillSwitch::fetch("1.0", options));

    FixedTransport secure("https://example.com/killswitch.json", document);
    options.transport = &secure;
    auto got = pelkit::KillSwitch::fetch("1.0", options);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->message, "evil");
}

TEST_F(KillSwitch, AServerThatDoesNotAnswerInTimeGivesNothing) {
    // A 200 ms timeout against a reply held back 5 s; the 3 s bound shows `fetch` gives up instead
    // of waiting the reply out.
    options.timeout = std::chrono::milliseconds(200);
    Reply slow = Reply::ok(R"({"forceUpgrade":true,"minVersion":"2.0"})");
    slow.delay = std::chrono::milliseconds(5'000);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(fetchWith({slow}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(KillSwitch, TransportFailuresAndBadAddressesGiveNothing) {
    KillSwitchOptions unreachable = options;
    {
        // `gone` is destroyed when this block ends, so `unreachable` aims at the base URL of a
        // server no longer in scope.
        TestServer gone;
        unreachable.baseURL = gone.baseUrl();
    }
    EXPECT_FALSE(pelkit::KillSwitch::fetch("1.0", unreachable));

    // A certificate the client was not told to trust.
    KillSwitchOptions untrusted = options;
    untrusted.caFile.reset();
    TestServer other;
    untrusted.caFile = other.caFile();
    // A good reply is scripted, so a fetch that trusted the other server's CA would return a
    // value.
    server.script("/killswitch.json", {Reply::ok(R"({"forceUpgrade":true,"minVersion":"2.0"})")});
    EXPECT_FALSE(pelkit::KillSwitch::fetch("1.0", untrusted));

    // A plain http base on the live port, an unparseable string and an empty string.
    for (std::string base :
         {"http://127.0.0.1:" + std::to_string(server.port()), std::string("not a url"), std::string("")}) {
        KillSwitchOptions bad = options;
        bad.baseURL = base;
        EXPECT_FALSE(pelkit::KillSwitch::fetch("1.0", bad)) << base;
    }
    // No request reached `server` in this whole test, the untrusted-certificate and plain-http
    // attempts included.
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
