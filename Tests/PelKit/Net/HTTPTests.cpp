/*
 * Tests pelkit::HTTP and HostThrottle against a local TLS TestServer, with an injected ManualClock
 * and a VirtualSleeper whose recorded waits the tests expect to move that clock forward. The
 * fixture builds one client that sends through ObservedTransport, which stamps every attempt with
 * the injected clock's time before handing it to curl. Each test scripts replies per path, calls
 * get or head, and then checks the returned data, the PelError code and message, the requests the
 * server recorded, and the list of waits. The expected waits are a back-off of 2 then 8 seconds
 * between three attempts, plus the throttle's one-second spacing per host. Tests that need an
 * empty wait list build their own clock, sleeper, throttle or client.
 */
#include "PelKit/Core/Models.hpp"
#include "PelKit/Net/HTTP.hpp"
#include "Platform/Errors.hpp"
#include "Support/TestServer.hpp"
#include "Support/VirtualSleeper.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace std::chrono_literals;
using pelkit::ErrorCode;
using pelkit::HostThrottle;
using pelkit::HTTP;
using pelkit::PelError;
using pelsupport::RecordedRequest;
using pelsupport::Reply;
using pelsupport::TestServer;
using pelsupport::VirtualSleeper;
using platform::Url;

namespace {

// Result is b minus a in seconds, and is negative when b is earlier.
double secondsBetween(platform::TimePoint a, platform::TimePoint b) {
    return std::chrono::duration<double>(b - a).count();
}

// The curl transport, plus: hosts ending in ".invalid" are not found (no real lookup is made),
// and the injected clock's time of every request is kept.
class ObservedTransport final : public platform::HttpTransport {
public:
    // Only a reference is kept, so the clock must outlive the transport; in the fixture, clock is
    // declared and therefore built before transport.
    explicit ObservedTransport(platform::Clock& clock) : clock_(clock) {}
    using HttpTransport::perform;
    // The time is recorded before the host check, so attempts that fail for ".invalid" hosts are
    // counted too; the DNS test relies on this to see three attempts.
    platform::HttpResponseHead perform(const platform::HttpRequest& request, platform::BodySink& sink,
                                       std::stop_token stop) override {
        {
            // Concurrent gets from std::async threads can reach perform at the same time, so the
            // list is guarded.
            std::lock_guard lock(mutex_);
            times_.push_back(clock_.now());
        }
        if (request.url.host().ends_with(".invalid")) {
            throw platform::TransportError(
                platform::TransportErrorKind::hostNotFound,
                std::string(platform::describe(platform::TransportErrorKind::hostNotFound)));
        }
        return real_.perform(request, sink, stop);
    }
    // Returns a copy taken under the lock, so callers can read it while requests are still
    // running.
    std::vector<platform::TimePoint> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    platform::Clock& clock_;
    platform::CurlTransport real_;
    mutable std::mutex mutex_;
    std::vector<platform::TimePoint> times_;
};

class HTTP : public ::testing::Test {
protected:
    // Members are built in declaration order (server, clock, sleeper, transport, http), so clock
    // exists before sleeper and transport bind to it, and server is ready before its CA file is
    // read.
    HTTP() : sleeper(clock), transport(clock) {
        pelkit::HTTPOptions o;
        o.caFile = server.caFile();
        o.clock = &clock;
        o.sleeper = &sleeper;
        o.transport = &transport;
        // The client trusts the test server's CA file and takes its time, waits and network access
        // only from the fixture's objects.
        http = std::make_unique<pelkit::HTTP>(o);
    }

    // Seconds on the injected clock from the first request to each request.
    std::vector<double> requestOffsets() const {
        // Example: stamps at virtual times 0, 2 and 10 give {0, 2, 10}. When nothing was recorded
        // the loop never runs, so front() is never touched.
        auto t = transport.times();
        std::vector<double> out;
        for (auto x : t)
            out.push_back(secondsBetween(t.front(), x));
        return out;
    }

    PelError getFailure(const Url& url) { return getFailure(url, *http); }
    // Returns the thrown PelError. If get succeeds, a non-fatal failure is recorded and a
    // placeholder error is returned, so the caller's checks still run and fail visibly.
    PelError getFailure(const Url& url, pelkit::HTTP& client) {
        try {
            client.get(url);
        } catch (const PelError& e) {
            return e;
        }
        ADD_FAILURE() << "no PelError for " << url.text();
        return PelError(ErrorCode::SRC_NO_MATCH, "");
    }

    TestServer server;
    platform::ManualClock clock;
    VirtualSleeper sleeper;
    ObservedTransport transport;
    std::unique_ptr<pelkit::HTTP> http;
};

// A 10,000-byte body cut after 100 bytes; the tests expect this to surface as a lost connection
// that is retried.
Reply dropped() {
    Reply r = Reply::ok(std::string(10'000, 'x'));
    r.dropAfter = 100;
    return r;
}

// ---- throttle ----

TEST_F(HTTP, SpacesGrantsForOneHostBySecondAndLeavesOthersAlone) {
    // A local clock, sleeper and throttle keep the wait list free of anything the fixture's client
    // does.
    platform::ManualClock clock;
    VirtualSleeper sleeper(clock);
    HostThrottle throttle(clock, sleeper);
    auto start = clock.now();
    throttle.acquire("a.example");
    throttle.release("a.example");
    throttle.acquire("b.example"); // another host: at once
    throttle.release("b.example");
    EXPECT_TRUE(sleeper.waits().empty());
    // Worked spacing: a.example was granted at 0 s; at 0.3 s the next grant waits 1 − 0.3 = 0.7 s,
    // which leaves the clock at exactly 1.0 s.
    clock.advance(300ms);
    throttle.acquire("a.example");
    EXPECT_EQ(sleeper.waits().size(), 1u);
    EXPECT_NEAR(sleeper.waits()[0], 0.7, 1e-9);
    EXPECT_NEAR(secondsBetween(start, clock.now()), 1.0, 1e-9);
    throttle.release("a.example");
    // Releasing twice, or releasing a host never acquired, is expected to do nothing and not
    // throw.
    throttle.release("a.example"); // releasing twice is harmless
    throttle.release("never.example");
}

TEST_F(HTTP, ClockSetBackCostsAtMostOneSpacing) {
    platform::ManualClock clock;
    VirtualSleeper sleeper(clock);
    HostThrottle throttle(clock, sleeper);
    throttle.acquire("a.example");
    throttle.release("a.example");
    // With the clock set back two hours, the wait is expected to be held to one spacing (1.0 s),
    // not to two hours plus a second.
    clock.advance(-std::chrono::hours(2));
    throttle.acquire("a.example");
    EXPECT_EQ(sleeper.waits(), (std::vector<double>{1.0}));
    throttle.release("a.example");
}

TEST_F(HTTP, OneHolderPerHostTheOtherPollsUntilRelease) {
    platform::ManualClock clock;
    VirtualSleeper sleeper(clock);
    HostThrottle throttle(clock, sleeper);
    auto first = clock.now();
    throttle.acquire("h");
    std::atomic<bool> granted{false};
    platform::TimePoint secondGrant;
    // The second acquire finds "h" still held and has to poll.
    std::thread second([&] {
        throttle.acquire("h");
        secondGrant = clock.now();
        granted = true;
        throttle.release("h");
    });
    // Well past the one-second spacing on the injected clock, the host is still held.
    while (sleeper.waits().size() < 30)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(granted);
    EXPECT_GE(secondsBetween(first, clock.now()), 1.0);
    auto waits = sleeper.waits();
    EXPECT_NEAR(waits[0], 1.0, 1e-9);
    for (size_t i = 1; i < waits.size(); ++i)
        EXPECT_NEAR(waits[i], 0.05, 1e-9);
    // Only this release lets the polling thread through; join would block forever without it.
    throttle.release("h");
    second.join();
    EXPECT_TRUE(granted);
    EXPECT_GE(secondsBetween(first, secondGrant), 1.0);
}

TEST_F(HTTP, TwoGetsToOneHostRunOneAfterTheOtherOtherHostsTogether) {
    Reply slow = Reply::ok("slow");
    slow.delay = 300ms;
    // Both gets hit the same host and path, and the 300 ms delay is what makes overlap visible.
    server.script("/slow", {slow});
    auto a = std::async(std::launch::async, [&] { return http->get(server.url("/slow")); });
    auto b = std::async(std::launch::async, [&] { return http->get(server.url("/slow")); });
    EXPECT_EQ(a.get().data, "slow");
    EXPECT_EQ(b.get().data, "slow");
    auto seen = server.requests("/slow");
    ASSERT_EQ(seen.size(), 2u);
    // The second request left only after the first had its answer.
    EXPECT_GE(seen[1].time - seen[0].time, 300ms);
    EXPECT_GE(requestOffsets().at(1), 1.0);

    // Each answer waits until both requests are in: only requests sent together meet.
    pelsupport::Rendezvous together(2);
    server.on("/other", [&](const RecordedRequest&) {
        together.arriveAndWait();
        return Reply::ok("slower");
    });
    auto c = std::async(std::launch::async, [&] { return http->get(server.url("/other", "127.0.0.1")); });
    auto d = std::async(std::launch::async, [&] { return http->get(server.url("/other", "localhost")); });
    c.get();
    d.get();
    EXPECT_EQ(server.requests("/other").size(), 2u);
    EXPECT_TRUE(together.met()) << "the second request waited for the first one's answer";
}

// ---- get: retries ----

TEST_F(HTTP, RateLimitedThreeTimesWithoutRetryAfter) {
    // All three attempts are expected to get 429.
    server.script("/r", {Reply::withStatus(429)});
    PelError e = getFailure(server.url("/r"));
    EXPECT_EQ(e.code(), ErrorCode::NET_RATE_LIMITED);
    EXPECT_EQ(e.message(), "429 after 3 attempts " + server.url("/r").text());
    // Worked back-off: waits of 2 and 8 put the attempts at offsets 0, 2 and 10 seconds.
    EXPECT_EQ(sleeper.waits(), (std::vector<double>{2, 8}));
    auto at = requestOffsets();
    ASSERT_EQ(at.size(), 3u);
    EXPECT_NEAR(at[1], 2, 1e-6);
    EXPECT_NEAR(at[2], 10, 1e-6);
    // A network failure is expected to carry no bundle, source or override hint.
    EXPECT_FALSE(e.bundleID());
    EXPECT_FALSE(e.source());
    EXPECT_FALSE(e.overrideCanFix());
}

TEST_F(HTTP, RetryAfterIsWaitedWhenReadableAndHeldTo32Seconds) {
    struct Case {
        const char* header;
        double firstWait;
    };
    // Readable numbers are waited as given, and 86400 is held to 32. An HTTP-date, a negative
    // number, nan, inf, an overflowing value or a unit suffix all fall back to the default first
    // back-off of 2.
    for (auto [header, firstWait] : {Case{"5", 5}, Case{"1.5", 1.5}, Case{"0", 0}, Case{"86400", 32},
                                     Case{"Wed, 21 Oct 2015 07:28:00 GMT", 2}, Case{"-3", 2}, Case{"nan", 2},
                                     Case{"inf", 2}, Case{"1e400", 2}, Case{"5s", 2}}) {
        SCOPED_TRACE(header);
        // A fresh server, clock, sleeper and client for each case, so each case's waits start
        // empty.
        TestServer s;
        platform::ManualClock c;
        VirtualSleeper z(c);
        pelkit::HTTPOptions o;
        o.caFile = s.caFile();
        o.clock = &c;
        o.sleeper = &z;
        pelkit::HTTP client(o);
        s.script("/r", {Reply::withHeaders(429, {{"Retry-After", header}}), Reply::withStatus(429),
                        Reply::ok("in")});
        EXPECT_EQ(client.get(s.url("/r")).data, "in");
        // The stored back-off grows past a Retry-After wait as well. A wait under a second is
        // followed by the throttle's own spacing before the host is granted again.
        std::vector<double> expected{firstWait, 8};
        // Worked: "0" gives waits {0, 1, 8}, because the zero-second back-off is followed by 1 − 0
        // = 1 s of throttle spacing. "1.5" gives {1.5, 8}, because the spacing has already passed.
        if (firstWait < 1) expected.insert(expected.begin() + 1, 1 - firstWait);
        EXPECT_EQ(z.waits(), expected);
    }
}

TEST_F(HTTP, ServerErrorThenSuccessReturnsTheSuccess) {
    // ETag and Last-Modified from the successful reply are expected to pass through unchanged.
    server.script(
        "/s", {Reply::withStatus(503),
               Reply::ok("fine", {{"ETag", "\"e1\""}, {"Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT"}})});
    auto r = http->get(server.url("/s"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.data, "fine");
    EXPECT_EQ(r.etag, "\"e1\"");
    EXPECT_EQ(r.lastModified, "Tue, 01 Dec 2026 10:00:00 GMT");
    EXPECT_EQ(sleeper.waits(), (std::vector<double>{2}));
    EXPECT_NEAR(requestOffsets().at(1), 2, 1e-6);
}

TEST_F(HTTP, ThreeServerErrorsFailWithTheLastStatus) {
    // 599 still counts as a server error, and the message names the last status seen.
    server.script("/s", {Reply::withStatus(500), Reply::withStatus(502), Reply::withStatus(599)});
    PelError e = getFailure(server.url("/s"));
    EXPECT_EQ(e.code(), ErrorCode::NET_HTTP_5XX);
    EXPECT_EQ(e.message(), "599 " + server.url("/s").text());
    EXPECT_EQ(sleeper.waits(), (std::vector<double>{2, 8}));
}

TEST_F(HTTP, OtherStatusesAreReturnedWithoutRetry) {
    // 600 falls outside the 5xx range, so like 404, 304 and 418 it comes back as a response after
    // a single request.
    for (int status : {404, 304, 418, 600}) {
        std::string path = fmt::format("/status{}", status);
        server.script(path, {Reply::withStatus(status, "b")});
        EXPECT_EQ(http->get(server.url(path)).status, status);
        EXPECT_EQ(server.requests(path).size(), 1u);
    }
    for (double w : sleeper.waits())
        EXPECT_LE(w, 1.0); // only the throttle's spacing
}

TEST_F(HTTP, DroppedConnectionsAreRetriedThenTimeOut) {
    server.script("/d", {dropped()});
    PelError e = getFailure(server.url("/d"));
    EXPECT_EQ(e.code(), ErrorCode::NET_TIMEOUT);
    EXPECT_EQ(e.message(), "The network connection was lost. " + server.url("/d").text());
    EXPECT_EQ(sleeper.waits(), (std::vector<double>{2, 8}));

    // The three kinds of retry share one counter and one back-off.
    server.script("/mixed", {Reply::withStatus(503), dropped(), Reply::ok("third")});
    // The fresh sleeper shares the fixture's clock but records waits separately, and this client
    // is built without a transport option.
    VirtualSleeper fresh(clock);
    pelkit::HTTPOptions o;
    o.caFile = server.caFile();
    o.clock = &clock;
    o.sleeper = &fresh;
    pelkit::HTTP client(o);
    EXPECT_EQ(client.get(server.url("/mixed")).data, "third");
    EXPECT_EQ(fresh.waits(), (std::vector<double>{2, 8}));
}

TEST_F(HTTP, UnknownHostFailsAsDnsAfterRetries) {
    // ObservedTransport throws hostNotFound for this host without a lookup, and the client is
    // expected to map it to NET_DNS after three attempts.
    auto url = *Url::parse("https://nowhere.invalid/cask.json");
    PelError e = getFailure(url);
    EXPECT_EQ(e.code(), ErrorCode::NET_DNS);
    EXPECT_EQ(e.message(),
              "A server with the specified hostname could not be found. https://nowhere.invalid/cask.json");
    EXPECT_EQ(sleeper.waits(), (std::vector<double>{2, 8}));
    EXPECT_EQ(transport.times().size(), 3u);
}

TEST_F(HTTP, StallsTimeOut) {
    Reply stall = Reply::ok("abcdef");
    // The body stops after 2 bytes, so only the 400 ms request timeout can end the read.
    stall.stallAfter = 2;
    server.script("/stall", {stall});
    pelkit::HTTPOptions o;
    o.caFile = server.caFile();
    o.clock = &clock;
    o.sleeper = &sleeper;
    o.requestTimeout = 400ms;
    pelkit::HTTP client(o);
    try {
        client.get(server.url("/stall"));
        FAIL();
    } catch (const PelError& e) {
        EXPECT_EQ(e.code(), ErrorCode::NET_TIMEOUT);
        EXPECT_EQ(e.message(), "The request timed out. " + server.url("/stall").text());
    }
}

// ---- get: refusals ----

TEST_F(HTTP, BodiesOverTheLimitAreRefusedWithoutRetry) {
    pelkit::HTTPOptions o;
    o.caFile = server.caFile();
    o.clock = &clock;
    o.sleeper = &sleeper;
    // Exactly 1000 bytes fits and 1001 does not. The chunked cases send no Content-Length, so the
    // limit has to be enforced while the body is read.
    o.maxBodyBytes = 1000;
    pelkit::HTTP client(o);
    struct Case {
        const char* path;
        size_t size;
        bool chunked;
        bool fits;
    };
    for (auto [path, size, chunked, fits] :
         {Case{"/at-limit", 1000, false, true}, Case{"/over", 1001, false, false},
          Case{"/chunked-at-limit", 1000, true, true}, Case{"/chunked-over", 50'000, true, false}}) {
        SCOPED_TRACE(path);
        Reply reply = Reply::ok(std::string(size, 'b'));
        reply.chunked = chunked;
        server.script(path, {reply});
        if (fits) {
            EXPECT_EQ(client.get(server.url(path)).data.size(), size);
        } else {
            PelError e = getFailure(server.url(path), client);
            EXPECT_EQ(e.code(), ErrorCode::INT_UNEXPECTED);
            EXPECT_EQ(e.message(), "response larger than 1000 bytes: " + server.url(path).text());
        }
        // A refusal is not retried: each path sees one request.
        EXPECT_EQ(server.requests(path).size(), 1u);
    }
    for (double w : sleeper.waits())
        EXPECT_LE(w, 1.0); // the throttle's spacing only, no retry
}

TEST_F(HTTP, PlainHttpIsRefusedBeforeAnyRequest) {
    // Every non-https scheme is expected to be refused before the transport is reached, as the
    // empty time list below confirms.
    for (const char* text : {"http://127.0.0.1/x", "ftp://127.0.0.1/x", "file:///etc/hosts"}) {
        try {
            http->get(*Url::parse(text));
            FAIL() << text;
        } catch (const PelError& e) {
            EXPECT_EQ(e.code(), ErrorCode::INT_UNEXPECTED);
            EXPECT_EQ(e.message(), std::string("TLS required: ") + text);
        }
    }
    EXPECT_TRUE(transport.times().empty());
}

TEST_F(HTTP, DowngradeRedirectFailsAtOnceWithoutRetry) {
    // The redirect points at the same server over plain http. /plain must never be requested, and
    // the error names the scheme it would have moved to.
    server.script("/r", {Reply::redirect(302, fmt::format("http://127.0.0.1:{}/plain", server.port()))});
    server.script("/odd", {Reply::redirect(301, "gopher://127.0.0.1/x")});
    PelError e = getFailure(server.url("/r"));
    EXPECT_EQ(e.code(), ErrorCode::INT_UNEXPECTED);
    EXPECT_EQ(e.message(), "redirect downgraded to http");
    EXPECT_EQ(getFailure(server.url("/odd")).message(), "redirect downgraded to gopher");
    EXPECT_TRUE(server.requests("/plain").empty());
    EXPECT_EQ(server.requests("/r").size(), 1u);
    for (double w : sleeper.waits())
        EXPECT_LE(w, 1.0); // only the throttle's spacing
}

TEST_F(HTTP, SendsTheFixedUserAgentUnlessTheCallerSetsOne) {
    server.script("/ua", {Reply::ok("x")});
    http->get(server.url("/ua"));
    // A lowercase "user-agent" is expected to replace the default, and other caller headers are
    // passed through.
    http->get(server.url("/ua"), {{"user-agent", "custom/2"}, {"Accept", "application/json"}});
    auto seen = server.requests("/ua");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("User-Agent"), "pel-poc/0.1 (+https://pelloran.app; personal use)");
    EXPECT_EQ(http->userAgent(), "pel-poc/0.1 (+https://pelloran.app; personal use)");
    EXPECT_EQ(seen[1].header("User-Agent"), "custom/2");
    EXPECT_EQ(seen[1].header("Accept"), "application/json");
}

TEST_F(HTTP, CancellationDuringBackOffEndsWithCancelled) {
    server.script("/s", {Reply::withStatus(503)});
    std::stop_source stop;
    // The first wait requested is the back-off after the 503. Stopping there is expected to throw
    // platform::Cancelled with only one request sent.
    sleeper.onSleep([&] { stop.request_stop(); });
    EXPECT_THROW(http->get(server.url("/s"), {}, stop.get_token()), platform::Cancelled);
    EXPECT_EQ(server.requests("/s").size(), 1u);
    // The host was released on the way out.
    server.script("/after", {Reply::ok("ok")});
    // This get is passed no stop token, so the stop the callback requests again during the host's
    // spacing does not affect it.
    EXPECT_EQ(http->get(server.url("/after")).data, "ok");
}

TEST_F(HTTP, IsOneClientAndCanBeReplacedInTests) {
    pelkit::HTTP& a = pelkit::HTTP::shared();
    EXPECT_EQ(&a, &pelkit::HTTP::shared());
    EXPECT_EQ(a.userAgent(), pelkit::defaultUserAgent);
    pelkit::HTTP mine;
    {
        // The override lasts for this scope only, and shared() is expected to return the original
        // client afterwards.
        pelkit::testing::ScopedSharedHTTP scope(mine);
        EXPECT_EQ(&pelkit::HTTP::shared(), &mine);
    }
    EXPECT_EQ(&pelkit::HTTP::shared(), &a);
}

TEST_F(HTTP, RetryAfterAndDecimalParsing) {
    EXPECT_EQ(pelkit::retryAfterSeconds(std::string("7")), 7.0);
    // 32.5 yields 32, the same 32-second ceiling the Retry-After test holds 86400 to.
    EXPECT_EQ(pelkit::retryAfterSeconds(std::string("32.5")), 32.0);
    EXPECT_FALSE(pelkit::retryAfterSeconds(std::nullopt));
    EXPECT_FALSE(pelkit::retryAfterSeconds(std::string("")));
    // Leading whitespace and empty text count as unreadable, not as zero.
    EXPECT_FALSE(pelkit::retryAfterSeconds(std::string(" 5")));
    EXPECT_EQ(pelkit::parseDecimalInt64("+42"), 42);
    // INT64_MIN must parse exactly, while one past INT64_MAX is rejected as overflow. A sign on
    // its own, trailing characters, a leading space and hex are also rejected.
    EXPECT_EQ(pelkit::parseDecimalInt64("-9223372036854775808"), INT64_MIN);
    for (const char* bad : {"", "+", "12a", "9223372036854775808", " 1", "0x10", "*"}) {
        EXPECT_FALSE(pelkit::parseDecimalInt64(bad)) << bad;
    }
}

// ---- head ----

namespace {
// A single handler can serve both the HEAD probe and the fallback GET, choosing the reply by
// method.
Reply byMethod(const RecordedRequest& r, Reply onHead, Reply onGet) {
    return r.method == "HEAD" ? onHead : onGet;
}
} // namespace

TEST_F(HTTP, HeadReadsContentLength) {
    server.script("/f", {Reply::ok(std::string(4321, 'z'))});
    // The size comes from the HEAD reply's Content-Length, and no GET follows.
    EXPECT_EQ(http->head(server.url("/f")), 4321);
    auto seen = server.requests("/f");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "HEAD");
    EXPECT_EQ(seen[0].header("User-Agent"), std::string(pelkit::defaultUserAgent));
}

TEST_F(HTTP, HeadRefusedMeansNoSizeAndNoGet) {
    server.script("/f", {Reply::withStatus(405)});
    // A refused HEAD gives no size, and no ranged GET is tried.
    EXPECT_EQ(http->head(server.url("/f")), std::nullopt);
    EXPECT_EQ(server.requests("/f").size(), 1u);
}

TEST_F(HTTP, HeadFallsBackToARangedGet) {
    struct Case {
        const char* contentRange;
        std::optional<std::int64_t> size;
    };
    // The total is read after the slash in Content-Range. "*" or an unreadable value gives no
    // size, while "/0" gives a real size of 0.
    for (auto [contentRange, size] : {Case{"bytes 0-0/12345", 12345}, Case{"bytes 0-0/*", std::nullopt},
                                      Case{"bytes 0-0/0", 0}, Case{"garbage", std::nullopt}}) {
        SCOPED_TRACE(contentRange);
        // Naming each path after the running request count keeps every case on a fresh path.
        std::string path = fmt::format("/p{}", server.requests().size());
        Reply noLength = Reply::ok("");
        Reply ranged = Reply::withHeaders(206, {{"Content-Range", contentRange}}, "a");
        server.on(path, [=](const RecordedRequest& r) { return byMethod(r, noLength, ranged); });
        EXPECT_EQ(http->head(server.url(path)), size);
        auto seen = server.requests(path);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].method, "GET");
        EXPECT_EQ(seen[1].header("Range"), "bytes=0-0");
    }
}

TEST_F(HTTP, HeadFallbackDoesNotReadABodyThatIgnoresRange) {
    Reply noLength = Reply::ok("");
    Reply whole = Reply::ok(std::string(1000, 'w'));
    // A 200 that ignores Range would hang the probe if its body were read. The 2-second wall-clock
    // bound shows that head gives up without reading it.
    whole.stallAfter = 10; // the probe would hang here if it read the body
    server.on("/f", [=](const RecordedRequest& r) { return byMethod(r, noLength, whole); });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(http->head(server.url("/f")), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(HTTP, HeadNeverThrows) {
    // head turns every failure into no size: plain http, an unknown host, and a downgrade
    // redirect, which gets a single request and no retries.
    EXPECT_EQ(http->head(*Url::parse("http://127.0.0.1/x")), std::nullopt);
    EXPECT_EQ(http->head(*Url::parse("https://nowhere.invalid/x")), std::nullopt);
    server.script("/r", {Reply::redirect(302, "http://127.0.0.1/x")});
    EXPECT_EQ(http->head(server.url("/r")), std::nullopt);
    EXPECT_EQ(server.requests("/r").size(), 1u); // no retries
}

} // namespace
