/*
 * Drives the real signal pipeline in virtual time. Each test installs a runtime whose scripted
 * transport records every request and answers from a script, then starts the manager through
 * Tally::initialize, queues signals and advances the executor's clock so that timed upload
 * attempts and their answers run on the test thread. Sending a signal only queues work: runPending
 * carries it into the cache, and advance makes the upload loop fire. Calling install again over
 * the same caches directory models a new launch, which is how the backup written at willTerminate
 * reaches the next run.
 */
#include "Platform/Files.hpp"
#include "Support/TempDir.hpp"
#include "Tally/Helpers/CryptoHashing.hpp"
#include "Tally/Signals/SignalManager.hpp"
#include "Tally/Support/ScriptedTransport.hpp"
#include "Tally/Support/TallyTestSupport.hpp"
#include "Tally/Tally.hpp"
#include "Tally/TelemetryManager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using platform::Json;
using tally::Tally;
using tally::TelemetryManagerConfiguration;
using tallytest::ScriptedAnswer;
using tallytest::ScriptedTransport;

namespace {

class SignalManager : public ::testing::Test {
protected:
    void SetUp() override { install(); }
    // Terminating here also covers tests whose ASSERT returns early and skips their own
    // Tally::terminate.
    void TearDown() override { Tally::terminate(); }

    // A fresh process: new executors and transport over the same caches directory.
    void install() {
        // Each call replaces the whole runtime, so earlier transport calls and pending work are
        // gone and only the files under caches remain.
        rt = tallytest::VirtualRuntime{};
        // The transport stamps each call with the virtual clock's time, which secondsSinceCreation
        // measures against.
        transport = std::make_shared<ScriptedTransport>(*rt.clock);
        rt.transport = transport;
        // The factory builds the real SignalManager, which is what lets pipeline() downcast to it.
        rt.makePipeline = tally::makeSignalManager;
        rt.install(caches.path());
    }

    std::shared_ptr<TelemetryManagerConfiguration>
    start(std::optional<std::string> namespace_ = std::nullopt) {
        // The salt given here is what user identifiers are hashed with. A namespace that cannot
        // form a URL, such as "a b", is passed through this parameter.
        config = std::make_shared<TelemetryManagerConfiguration>(
            "com.pelloran", "salt", platform::Url::parse("https://ingest.example"), std::move(namespace_));
        config->setLogHandler(log.handler());
        // Session stats and the new-session signal are off so that the only uploaded records are
        // the ones a test sends, which keeps batch contents and counts exact.
        config->setSessionStatsEnabled(false);
        config->setSendNewSessionBeganSignal(false);
        Tally::initialize(config);
        // Reference point for secondsSinceCreation, taken right after initialize, so the first
        // tick measures as exactly 10.0.
        created = rt.clock->now();
        return config;
    }

    tally::SignalManager& pipeline() {
        // dynamic_cast on a reference throws std::bad_cast if the installed factory built any
        // other kind of pipeline.
        return dynamic_cast<tally::SignalManager&>(*tally::TelemetryManager::shared()->signalManager());
    }

    // Sends and runs both stages.
    void signals(int count, const std::string& prefix = "s") {
        for (int i = 0; i < count; ++i) {
            Tally::signal(prefix + std::to_string(i));
        }
        // Runs the queued stage work now, so the signals are cached before any clock advance. For
        // example, signals(2) sends s0 and s1.
        rt.executor->runPending();
    }
    // Moves virtual time forward and runs the timers that fall due on this thread, uploads and
    // their answers included.
    void advance(std::chrono::nanoseconds d) { rt.executor->advance(d); }

    static std::vector<Json> batchOf(const ScriptedTransport::Call& call) {
        // The request body is a JSON array of records. Its elements are copied out in upload
        // order.
        auto parsed = Json::parse(call.request.body);
        return {parsed.begin(), parsed.end()};
    }
    static std::vector<std::string> typesOf(const ScriptedTransport::Call& call) {
        std::vector<std::string> out;
        for (const auto& record : batchOf(call)) {
            // at throws if a record lacks "type", which fails the test.
            out.push_back(record.at("type").get<std::string>());
        }
        return out;
    }
    // Every uploaded record, in upload order.
    std::vector<Json> uploaded() const {
        std::vector<Json> out;
        for (const auto& call : transport->calls()) {
            for (auto& record : batchOf(call))
                out.push_back(std::move(record));
        }
        return out;
    }
    double secondsSinceCreation(const ScriptedTransport::Call& call) const {
        // Both time points come from the virtual clock, so whole intervals compare exactly as
        // doubles, e.g. 10.0.
        return std::chrono::duration<double>(call.at - created).count();
    }
    static std::vector<std::string> names(const std::string& prefix, int from, int to) {
        std::vector<std::string> out;
        // The range is half-open: names("s", 0, 2) yields s0 and s1.
        for (int i = from; i < to; ++i)
            out.push_back(prefix + std::to_string(i));
        return out;
    }

    // This directory outlives every install(), which lets the backup file pass from one modelled
    // launch to the next.
    pelsupport::TempDir caches{"tally-pipeline"};
    tallytest::VirtualRuntime rt;
    std::shared_ptr<ScriptedTransport> transport;
    std::shared_ptr<TelemetryManagerConfiguration> config;
    tallytest::CapturedLog log;
    platform::TimePoint created;
};

TEST_F(SignalManager, RequestCarriesTheBatchAsJson) {
    start();
    signals(2);
    // The first attempt comes one interval, 10 s, after creation.
    advance(10s);
    const auto calls = transport->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(secondsSinceCreation(calls[0]), 10.0);
    const auto& request = calls[0].request;
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url.text(), "https://ingest.example/v2/");
    // Exactly one header is allowed, so anything added beside Content-Type would fail here.
    ASSERT_EQ(request.headers.entries().size(), 1u);
    EXPECT_EQ(request.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(request.stallTimeout, 60s);
    // Redirects are not followed, so a 3xx comes back as an answer, which is the 302 case in the
    // disposition test.
    EXPECT_FALSE(request.followRedirects);
    EXPECT_EQ(typesOf(calls[0]), names("s", 0, 2));
    const auto record = batchOf(calls[0])[0];
    EXPECT_EQ(record.at("appID"), "com.pelloran");
    // receivedAt is sent as text with a +0000 offset, taken from the virtual clock, not as a
    // number.
    EXPECT_EQ(record.at("receivedAt"), "2023-11-14T22:13:20+0000");
    // isTestMode is the string "false", not a JSON boolean.
    EXPECT_EQ(record.at("isTestMode"), "false");
    EXPECT_FALSE(record.contains("floatValue"));
    EXPECT_EQ(record.at("payload").at("platform"), "macOS");
    EXPECT_TRUE(log.contains("INFO Sending 2 signals leaving a cache of 0 signals"));
    // A successful upload leaves nothing queued.
    EXPECT_EQ(pipeline().pendingCount(), 0u);
}

TEST_F(SignalManager, DispositionOfEachAnswerAndTheDelayThatFollows) {
    struct Case {
        ScriptedAnswer answer;
        std::string line; // empty: no line of its own
        double delay;     // to the next attempt
        bool requeued;
    };
    auto drop = [](const char* reason) {
        return std::string("ERROR Dropping 1 signal(s): rejected by server ") + reason;
    };
    auto retry = [](int status) {
        return "DEBUG Failed to send events (status " + std::to_string(status) + "), will try again later";
    };
    ScriptedAnswer moved = ScriptedAnswer::withStatus(302);
    moved.location = "https://elsewhere.example/";
    // There are three outcomes. A 2xx answer is a success, and the listed client and server errors
    // drop the batch with an error line; both keep the 10 s interval. 408, 429, 500, 503, a
    // transport error and an unfollowed 302 put the batch back and double the delay to 20 s.
    const std::vector<Case> cases = {
        {ScriptedAnswer::withStatus(200), "", 10, false},
        {ScriptedAnswer::withStatus(204), "", 10, false},
        {ScriptedAnswer::withStatus(400), drop("Bad Request (400)"), 10, false},
        {ScriptedAnswer::withStatus(401), drop("Unauthorized (401)"), 10, false},
        {ScriptedAnswer::withStatus(403), drop("Forbidden (403)"), 10, false},
        {ScriptedAnswer::withStatus(404), drop("Not Found (404)"), 10, false},
        {ScriptedAnswer::withStatus(413), drop("Payload Too Large (413)"), 10, false},
        {ScriptedAnswer::withStatus(422), drop("Unprocessable Entity (422)"), 10, false},
        {ScriptedAnswer::withStatus(501), drop("Not Implemented (501)"), 10, false},
        {ScriptedAnswer::withStatus(505), drop("HTTP Version Not Supported (505)"), 10, false},
        {ScriptedAnswer::withStatus(408), retry(408), 20, true},
        {ScriptedAnswer::withStatus(429), retry(429), 20, true},
        {ScriptedAnswer::withStatus(500), retry(500), 20, true},
        {ScriptedAnswer::withStatus(503), retry(503), 20, true},
        {ScriptedAnswer::error("The network connection was lost."), "ERROR The network connection was lost.",
         20, true},
        {moved, retry(302), 20, true},
    };
    for (const auto& c : cases) {
        // An error answer has no meaningful status, so it is labelled by its failure text instead.
        const std::string label = c.answer.failure ? *c.answer.failure : std::to_string(c.answer.status);
        // A fresh runtime and log for each case, so that calls and lines from earlier cases are
        // not counted.
        install();
        log = tallytest::CapturedLog{};
        start();
        // The case's answer goes to first0's upload at 10 s. The 200 after it answers the next
        // attempt.
        transport->script({c.answer, ScriptedAnswer::withStatus(200)});
        signals(1, "first");
        advance(10s);
        // second0 is queued after the first answer was handled, so it can only go out in the
        // following attempt.
        signals(1, "second");
        if (!c.line.empty()) {
            EXPECT_TRUE(log.contains(c.line)) << label;
        }
        // Take 500 as an example. At 10 + 20 s minus 1 ms (29.999 s) nothing more may have been
        // sent, and the 1 ms step to 30 s must then bring the second call.
        advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(c.delay)) -
                1ms);
        EXPECT_EQ(transport->calls().size(), 1u) << label;
        advance(1ms);
        const auto calls = transport->calls();
        ASSERT_EQ(calls.size(), 2u) << label;
        EXPECT_EQ(secondsSinceCreation(calls[1]), 10 + c.delay) << label;
        const std::vector<std::string> expected =
            c.requeued ? std::vector<std::string>{"first0", "second0"} : std::vector<std::string>{"second0"};
        EXPECT_EQ(typesOf(calls[1]), expected) << label;
        Tally::terminate();
    }
}

TEST_F(SignalManager, BackOffDoublesUpToTheMaximumAndResets) {
    start();
    std::vector<ScriptedAnswer> answers(6, ScriptedAnswer::withStatus(500));
    answers.push_back(ScriptedAnswer::withStatus(200));
    transport->script(answers);
    signals(1);
    // The sum, 910 s, covers all seven attempts.
    advance(10s + 20s + 40s + 80s + 160s + 300s + 300s);
    auto calls = transport->calls();
    ASSERT_EQ(calls.size(), 7u);
    std::vector<double> gaps;
    double previous = 0;
    for (const auto& call : calls) {
        gaps.push_back(secondsSinceCreation(call) - previous);
        previous = secondsSinceCreation(call);
    }
    // Each failure doubles the gap from 10 s: 10, 20, 40, 80, 160. The next would be 320, which is
    // capped at 300, and the sixth failure again waits 300. The seventh attempt then succeeds.
    EXPECT_EQ(gaps, (std::vector<double>{10, 20, 40, 80, 160, 300, 300}));
    // The success reset the count: one interval, then a failure doubles from the start again.
    transport->script({ScriptedAnswer::withStatus(500), ScriptedAnswer::withStatus(200)});
    signals(1, "after");
    // After the success the interval is 10 s again. Call 8 gets the 500, so call 9 follows 20 s
    // later.
    advance(10s);
    ASSERT_EQ(transport->calls().size(), 8u);
    advance(20s);
    calls = transport->calls();
    ASSERT_EQ(calls.size(), 9u);
    EXPECT_EQ(secondsSinceCreation(calls[8]) - secondsSinceCreation(calls[7]), 20.0);
}

TEST_F(SignalManager, LongQueueGoesOutInBatchesOfAHundredOneIntervalApart) {
    start();
    // 250 queued means three batches at 100 per upload.
    signals(250);
    advance(30s);
    const auto calls = transport->calls();
    ASSERT_EQ(calls.size(), 3u);
    // Oldest first, one batch per 10 s tick: 100, 100, then the remaining 50.
    EXPECT_EQ(typesOf(calls[0]), names("s", 0, 100));
    EXPECT_EQ(typesOf(calls[1]), names("s", 100, 200));
    EXPECT_EQ(typesOf(calls[2]), names("s", 200, 250));
    EXPECT_EQ(secondsSinceCreation(calls[0]), 10.0);
    EXPECT_EQ(secondsSinceCreation(calls[1]), 20.0);
    EXPECT_EQ(secondsSinceCreation(calls[2]), 30.0);
    advance(60s);
    EXPECT_EQ(transport->calls().size(), 3u); // nothing left: the loop ticks without sending
}

TEST_F(SignalManager, TheLaterOfTwoAttemptsInFlightSetsTheDelay) {
    struct Case {
        int first, second;
        double delay;
    };
    for (const auto& c : {Case{200, 500, 20}, Case{500, 200, 10}}) {
        install();
        start();
        // 150 queued, which is more than one batch.
        signals(150);
        transport->script({ScriptedAnswer::withStatus(c.first), ScriptedAnswer::withStatus(c.second)});
        // Two attempts are started back to back, before either answer is handled. The second one
        // takes the next 50 rather than waiting for the first.
        pipeline().attemptToSendNextBatchOfCachedSignals();
        pipeline().attemptToSendNextBatchOfCachedSignals();
        rt.executor->runPending();
        ASSERT_EQ(transport->calls().size(), 2u);
        EXPECT_EQ(typesOf(transport->calls()[1]).size(), 50u);
        // The answer for the attempt whose timing is measured.
        transport->script({ScriptedAnswer::withStatus(200)});
        // For {200, 500}, the 500 is handled last and doubles the delay to 20 s. For {500, 200},
        // the 200 is handled last and leaves 10 s, even though a failure came before it.
        advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(c.delay)) -
                1ms);
        EXPECT_EQ(transport->calls().size(), 2u) << c.first << " then " << c.second;
        advance(1ms);
        EXPECT_EQ(transport->calls().size(), 3u) << c.first << " then " << c.second;
        Tally::terminate();
    }
}

TEST_F(SignalManager, Endpoints) {
    struct Case {
        const char* base;
        std::optional<std::string> namespace_;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"https://h.example", std::nullopt, "https://h.example/v2/"},
        {"https://h.example/", std::string(), "https://h.example/v2/"},
        {"https://h.example/ingest", std::nullopt, "https://h.example/ingest/v2/"},
        {"https://h.example/ingest/", "ns", "https://h.example/ingest/v2/namespace/ns/"},
        {"https://h.example", "a b", std::nullopt},
    };
    for (const auto& c : cases) {
        // getServiceUrl is static, so no manager needs to be started.
        const auto url = tally::SignalManager::getServiceUrl(*platform::Url::parse(c.base), c.namespace_);
        EXPECT_EQ(url ? std::optional(url->text()) : std::nullopt, c.expected) << c.base;
    }
}

TEST_F(SignalManager, UnbuildableEndpointIsAFailedAttempt) {
    start("a b");
    signals(1);
    advance(10s);
    EXPECT_TRUE(transport->calls().empty());
    EXPECT_TRUE(log.contains("ERROR Unable to construct signal API URL for namespace a b"));
    EXPECT_TRUE(log.contains("ERROR Invalid endpoint URL"));
    // The failed attempt leaves the signal queued for a later try.
    EXPECT_EQ(pipeline().pendingCount(), 1u);
}

// Returns the same parameters for every signal and records each custom user ID it receives, so a
// test can check both the merge order and what enrichers are given.
class FixedEnricher final : public tally::SignalEnricher {
public:
    explicit FixedEnricher(tally::Parameters values) : values_(std::move(values)) {}
    tally::Parameters enrichSignal(const std::string&, const std::optional<std::string>& customUserID,
                                   std::optional<double>) override {
        if (customUserID) seenUsers.push_back(*customUserID);
        return values_;
    }
    std::vector<std::string> seenUsers;

private:
    tally::Parameters values_;
};

TEST_F(SignalManager, EnrichersOverrideDefaultsAndCallersOverrideEnrichers) {
    start();
    auto first = std::make_shared<FixedEnricher>(tally::Parameters{{"platform", "first"}, {"extra", "1"}});
    auto second = std::make_shared<FixedEnricher>(tally::Parameters{{"platform", "enriched"}});
    // The later enricher in the list wins on a shared key, so platform ends up as "enriched",
    // while first's "extra" survives.
    config->setMetadataEnrichers({first, second});
    Tally::signal("plain");
    // Parameters passed by the caller take precedence over every enricher.
    Tally::signal("override", {{"platform", "caller"}}, std::nullopt, "alice");
    rt.executor->runPending();
    advance(10s);
    const auto records = uploaded();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at("payload").at("platform"), "enriched");
    EXPECT_EQ(records[0].at("payload").at("extra"), "1");
    EXPECT_EQ(records[1].at("payload").at("platform"), "caller");
    EXPECT_EQ(first->seenUsers, std::vector<std::string>{"alice"}); // as given, not hashed
}

TEST_F(SignalManager, UsersAreHashedWithTheSalt) {
    start();
    config->setDefaultUser("bob");
    Tally::signal("a", {}, 1.5, "alice");
    Tally::signal("b", {}, std::nullopt, "alice");
    Tally::signal("c");
    rt.executor->runPending();
    advance(10s);
    const auto records = uploaded();
    ASSERT_EQ(records.size(), 3u);
    // clientUser is the SHA-256 of the user combined with the configuration's salt.
    EXPECT_EQ(records[0].at("clientUser"), tally::CryptoHashing::sha256("alice", "salt"));
    EXPECT_EQ(records[1].at("clientUser"), records[0].at("clientUser"));
    // A signal with no custom user falls back to the default user, hashed the same way.
    EXPECT_EQ(records[2].at("clientUser"), tally::CryptoHashing::sha256("bob", "salt"));
    // floatValue is carried as a JSON number.
    EXPECT_EQ(records[0].at("floatValue"), 1.5);
}

TEST_F(SignalManager, StoredDefaultUserIsKeptInTheSuite) {
    start();
    // With no default user set, an identifier is generated once and stored in the custom defaults,
    // so repeated reads return the same value.
    const std::string user = pipeline().defaultUserIdentifier();
    EXPECT_EQ(pipeline().defaultUserIdentifier(), user);
    EXPECT_EQ(Tally::customDefaults()->string("defaultUserIdentifier"), user);
    // An explicit default user takes precedence over the stored identifier.
    config->setDefaultUser("explicit");
    EXPECT_EQ(pipeline().defaultUserIdentifier(), "explicit");
}

TEST_F(SignalManager, TestModeAndSessionAreReadInStageTwo) {
    start();
    Tally::signal("before");
    // "before" finishes stage two here, under the original settings.
    rt.executor->runPending();
    // Test mode and the session change after "after" is sent but before its stage two runs. Its
    // record must show the new values, while the earlier record keeps the old ones.
    config->setTestMode(true);
    Tally::signal("after");
    const std::string renewed = "0F8C7E0A-5D7B-4C36-9E0A-2C1A1E9F3B11";
    config->setSessionID(renewed); // between the send and its stage 2
    rt.executor->runPending();
    advance(10s);
    const auto records = uploaded();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at("isTestMode"), "false");
    EXPECT_NE(records[0].at("sessionID"), renewed);
    EXPECT_EQ(records[1].at("isTestMode"), "true");
    EXPECT_EQ(records[1].at("sessionID"), renewed);
}

// Reads the backup as a JSON array and decodes each element. A record that fails to decode throws,
// which fails the test.
std::vector<tally::SignalPostBody> readBackup(const std::filesystem::path& file) {
    std::vector<tally::SignalPostBody> out;
    const auto document = Json::parse(pelsupport::readText(file));
    for (const auto& element : document) {
        out.push_back(tally::signalPostBodyFromJson(element));
    }
    return out;
}

TEST_F(SignalManager, WillTerminateBacksUpAndTheNextRunSendsThoseFirst) {
    start();
    signals(3, "old");
    // The willTerminate event writes the queue to telemetrysignalcache in the caches directory.
    rt.appEvents->post(tally::AppEvent::willTerminate);
    EXPECT_TRUE(log.contains("DEBUG appWillTerminate()"));
    const auto file = caches / "telemetrysignalcache";
    ASSERT_EQ(readBackup(file).size(), 3u);

    install(); // the next launch
    start();
    signals(2, "new");
    // By this point the new launch has read the backup and removed the file.
    EXPECT_FALSE(std::filesystem::exists(file));
    rt.executor->runPending();
    auto calls = transport->calls();
    ASSERT_EQ(calls.size(), 1u); // the attempt made at creation
    // The backed-up signals go out in the attempt made at creation, ahead of the new ones, which
    // wait for the 10 s tick.
    EXPECT_EQ(typesOf(calls[0]), names("old", 0, 3));
    advance(10s);
    calls = transport->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(typesOf(calls[1]), names("new", 0, 2));
}

TEST_F(SignalManager, UnencodableSignalsAreRefusedAndNeverSpoilABatchOrTheBackup) {
    start();
    signals(75, "a");
    // Each of these three is refused at stage two with an error line and is never queued.
    Tally::signal("nan", {}, std::numeric_limits<double>::quiet_NaN());
    Tally::signal("utf8", {{"k", "\xC3\x28"}});
    Tally::signal("inf", {}, std::numeric_limits<double>::infinity());
    rt.executor->runPending();
    signals(75, "b");
    EXPECT_TRUE(log.contains("ERROR Signal 'nan' refused: floatValue is not a finite number"));
    EXPECT_TRUE(log.contains("ERROR Signal 'utf8' refused: text is not valid UTF-8"));
    EXPECT_TRUE(log.contains("ERROR Signal 'inf' refused: floatValue is not a finite number"));
    // 75 + 75 = 150; none of the three refused signals took a place in the queue.
    EXPECT_EQ(pipeline().pendingCount(), 150u);

    rt.appEvents->post(tally::AppEvent::willTerminate);
    // The backup holds only the 150 encodable records.
    const auto backup = readBackup(caches / "telemetrysignalcache");
    ASSERT_EQ(backup.size(), 150u);

    install();
    start();
    // After the relaunch all 150 are uploaded within 10 s, in their original order across the gap
    // left by the refused ones.
    advance(10s);
    const auto records = uploaded();
    ASSERT_EQ(records.size(), 150u);
    EXPECT_EQ(records.front().at("type"), "a0");
    EXPECT_EQ(records.back().at("type"), "b74");
}

TEST_F(SignalManager, LongAnswerIsReadToTheEndButOnlyItsStartKept) {
    // 64 KiB chunks whose two-byte characters straddle the kept prefix's end: 256 MiB in all.
    std::string chunk = "x";
    for (int i = 0; i < 32767; ++i)
        chunk += "\xC3\xA9";
    // kept is 1 + 2047 × 2 = 4095 bytes. Byte 4096, at answerPrefixLimit, would be the first half
    // of a two-byte sequence, so the logged prefix stops one byte short.
    std::string kept = "x";
    for (int i = 0; i < 2047; ++i)
        kept += "\xC3\xA9";
    ASSERT_EQ(kept.size() + 1, tally::SignalManager::answerPrefixLimit); // the cut splits a character
    struct Case {
        int status;
        bool requeued;
    };
    for (const auto& c : {Case{200, false}, Case{500, true}}) {
        install();
        log = tallytest::CapturedLog{};
        start();
        ScriptedAnswer huge = ScriptedAnswer::withStatus(c.status);
        huge.body = chunk;
        // 4096 repeats of the 65535-byte chunk.
        huge.bodyRepeats = 4096;
        transport->script({huge, ScriptedAnswer::withStatus(200)});
        signals(1, "first");
        advance(10s);
        ASSERT_EQ(transport->calls().size(), 1u) << c.status;
        std::vector<std::string> answerLines;
        for (const auto& line : log.lines()) {
            // The answer body starts with "x", so lines beginning "DEBUG x" are the logged body.
            if (line.starts_with("DEBUG x")) answerLines.push_back(line);
        }
        // A failed answer's body is never logged; only the retry line appears. A success logs just
        // its cut prefix.
        if (c.requeued) {
            EXPECT_TRUE(answerLines.empty());
            EXPECT_TRUE(log.contains("DEBUG Failed to send events (status 500), will try again later"));
        } else {
            EXPECT_EQ(answerLines, std::vector<std::string>{"DEBUG " + kept});
        }
        EXPECT_EQ(pipeline().pendingCount(), c.requeued ? 1u : 0u) << c.status;
        signals(1, "second");
        // A success keeps the 10 s interval, while a failure doubles it to 20 s.
        advance(c.requeued ? 20s : 10s);
        const auto calls = transport->calls();
        ASSERT_EQ(calls.size(), 2u) << c.status;
        EXPECT_EQ(typesOf(calls[1]), c.requeued ? (std::vector<std::string>{"first0", "second0"})
                                                : (std::vector<std::string>{"second0"}));
        Tally::terminate();
    }
}

TEST_F(SignalManager, BackedUpRecordWithoutAWireDateIsDroppedAndTheOthersAreSent) {
    auto record = [](const std::string& type, double receivedAt) {
        tally::SignalPostBody b;
        b.receivedAt = receivedAt;
        b.appID = "com.pelloran";
        b.clientUser = "user";
        b.sessionID = "S";
        b.type = type;
        b.isTestMode = "false";
        return b;
    };
    const double year10000 = 252423993600.0; // 10000-01-01T00:00:00 UTC
    // Writes a backup before start so the manager finds it at creation. "far" sits at year10000,
    // beyond what the wire date can show; "after" is half a second below it and "before" is at the
    // low end, so only "far" is unsendable.
    pelsupport::writeText(caches / "telemetrysignalcache",
                          tally::encodeSignals({record("before", -63113904000.0), record("far", year10000),
                                                record("after", 252423993599.5)},
                                               tally::DateRule::backup));
    start();
    rt.executor->runPending();
    // The unsendable record is dropped when the backup is loaded, with one error line.
    EXPECT_TRUE(log.contains("ERROR Dropped 1 signal(s) of the backup: date cannot be sent"));
    const auto calls = transport->calls();
    ASSERT_EQ(calls.size(), 1u); // the attempt made at creation
    EXPECT_EQ(typesOf(calls[0]), (std::vector<std::string>{"before", "after"}));
    const auto batch = batchOf(calls[0]);
    EXPECT_EQ(batch[0].at("receivedAt"), "0001-01-01T00:00:00+0000");
    // The half second is not shown, leaving the last whole second.
    EXPECT_EQ(batch[1].at("receivedAt"), "9999-12-31T23:59:59+0000");
    // Dropping happens before batching, so the batch itself encodes without error.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("Failed to encode signal batch"), std::string::npos) << line;
    }

    // Backing up again shows an empty queue, because the two sent records have left it as well.
    rt.appEvents->post(tally::AppEvent::willTerminate);
    EXPECT_TRUE(readBackup(caches / "telemetrysignalcache").empty()); // the dropped record is not kept
}

} // namespace
