/*
 * Tests of the client's file download, driven against a local HTTPS test server that is given, for
 * each path, the replies it will send and that records each request it receives. The fixture
 * builds every client on one manual clock and one virtual sleeper, so retry back-off is recorded
 * in `sleeper.waits()` rather than slept, and the tests read those waits as the retry schedule.
 * Each test scripts replies, downloads into the `out` folder, then checks the bytes on disk, the
 * progress calls, the requests made and the leftover partial files. The cases cover resume,
 * restarts, refused answers, stalls, cancellation, redirects, per-host turns, cross-file-system
 * moves and size bounds.
 */
#include "PelKit/Core/Models.hpp"
#include "PelKit/Net/Downloader.hpp"
#include "PelKit/Net/HTTP.hpp"
#include "Platform/Errors.hpp"
#include "Platform/Sha256.hpp"
#include "Support/LoopbackPort.hpp"
#include "Support/OpenDescriptors.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestServer.hpp"
#include "Support/VirtualSleeper.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

using namespace std::chrono_literals;
using pelkit::ErrorCode;
using pelkit::HTTP;
using pelkit::PelError;
using pelsupport::RecordedRequest;
using pelsupport::Reply;
using pelsupport::TempDir;
using pelsupport::TestServer;
using pelsupport::VirtualSleeper;
using platform::Url;
namespace fs = std::filesystem;

namespace {

// Deterministic bytes: `i * 131` varies each byte, `i / 251` shifts the sequence every 251 bytes,
// and the seed offsets everything by `seed * 7`. For example, with seed 1 byte 0 is 7 and byte 1
// is 138; with seed 2 byte 0 is 14. Two files of equal length but different seeds therefore differ
// from their first byte.
std::string pattern(size_t n, int seed = 1) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 251 + static_cast<size_t>(seed) * 7) & 0xFF);
    return s;
}

// Reads the whole file as binary; a file that cannot be opened yields an empty string rather than
// an error.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream truncates any existing file and is closed at the end of the statement, so
// the bytes are on disk before the next line runs.
void writeFile(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

// Progress calls, kept from whatever thread makes them.
struct ProgressLog {
    // Guards `calls`, because the handler runs on the download's thread while a test may read the
    // log from its own thread, as the cancellation test does.
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    // The handler captures `this`, so the log must outlive every download that reports to it.
    platform::ProgressHandler handler() {
        return [this](std::int64_t got, std::int64_t expected) {
            std::lock_guard lock(mutex);
            calls.emplace_back(got, expected);
        };
    }
};

class Downloader : public ::testing::Test {
protected:
    // `sleeper` is built from `clock`, which is declared before it and so already exists; the
    // default client is made in the body, after `server` has produced its CA file.
    Downloader() : sleeper(clock) { http = makeClient(60s); }

    // A null `transport` keeps the client's own transport, and `OverrunTransport` replaces it.
    // Every client shares the fixture's clock and sleeper, so waits from a client made here also
    // appear in `sleeper.waits()`.
    std::unique_ptr<HTTP> makeClient(std::chrono::milliseconds requestTimeout,
                                     platform::HttpTransport* transport = nullptr) {
        pelkit::HTTPOptions o;
        o.caFile = server.caFile();
        o.clock = &clock;
        o.sleeper = &sleeper;
        o.transport = transport;
        o.requestTimeout = requestTimeout;
        return std::make_unique<HTTP>(o);
    }

    // Partial files left beside the destination, where downloads are received.
    std::vector<std::string> leftovers() const {
        // Only names that begin with "pel-dl-" count, so the destination file and the other
        // outputs in `out` never show up as leftovers.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out.path())) {
            if (e.path().filename().native().starts_with("pel-dl-")) names.push_back(e.path().filename());
        }
        return names;
    }

    // Returns the `PelError` a download throws. If none is thrown, the test is marked failed and
    // an empty placeholder error is returned so the caller's checks fail instead of crashing.
    // Other exception types pass through.
    PelError downloadFailure(const Url& url, HTTP* client = nullptr) {
        try {
            (client ? client : http.get())->download(url, out / "file.zip");
        } catch (const PelError& e) {
            return e;
        }
        ADD_FAILURE() << "no PelError";
        return PelError(ErrorCode::SRC_NO_MATCH, "");
    }

    // Members are destroyed in reverse order, so `http` goes first and the server, clock and
    // sleeper outlive it.
    TestServer server;
    platform::ManualClock clock;
    VirtualSleeper sleeper;
    TempDir out{"pel-dl-out"};
    TempDir files{"pel-dl-src"};
    std::unique_ptr<HTTP> http;
};

// The whole file with a validator, dropped after `dropAt` bytes.
Reply droppedFile(const fs::path& file, std::uint64_t dropAt, std::optional<std::string> etag = "\"v1\"") {
    // Sends the whole file with a validator and breaks the connection after `dropAt` bytes. The
    // default ETag lets the next attempt resume with If-Range; passing `std::nullopt` sends no
    // validator.
    Reply r = Reply::fromFile(file, etag);
    r.dropAfter = dropAt;
    return r;
}

TEST_F(Downloader, DownloadsToTheDestinationWithProgressAndNoLeftovers) {
    std::string content = pattern(300'000);
    writeFile(files / "app.zip", content);
    server.script("/app.zip", {Reply::fromFile(files / "app.zip", "\"v1\"")});
    // A file already at the destination must be replaced by the downloaded one.
    writeFile(out / "file.zip", "old content"); // replaced
    ProgressLog log;
    auto size = http->download(server.url("/app.zip"), out / "file.zip", log.handler());
    EXPECT_EQ(size, 300'000);
    EXPECT_TRUE(readFile(out / "file.zip") == content);
    ASSERT_GE(log.calls.size(), 2u);
    // Every call except the first and last must report more bytes than the one before it and must
    // report the 300 000-byte total.
    for (size_t i = 1; i + 1 < log.calls.size(); ++i) {
        EXPECT_GT(log.calls[i].first, log.calls[i - 1].first);
        EXPECT_EQ(log.calls[i].second, 300'000);
    }
    // The final call reports completion as (size, size).
    EXPECT_EQ(log.calls.back(), std::make_pair(std::int64_t(300'000), std::int64_t(300'000)));
    EXPECT_TRUE(leftovers().empty());
    auto seen = server.requests("/app.zip");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("User-Agent"), std::string(pelkit::defaultUserAgent));
    // A first attempt asks for the whole file, with no Range header.
    EXPECT_FALSE(seen[0].header("Range"));
}

// The connection drops at 524 288 of 1 048 576 bytes, and one back-off wait of 2 seconds comes
// before the resumed request.
TEST_F(Downloader, DropAtHalfResumesToAByteIdenticalFile) {
    std::string content = pattern(1 << 20);
    writeFile(files / "big.dmg", content);
    server.script("/big.dmg",
                  {droppedFile(files / "big.dmg", 1 << 19), Reply::fromFile(files / "big.dmg", "\"v1\"")});
    ProgressLog log;
    EXPECT_EQ(http->download(server.url("/big.dmg"), out / "file.zip", log.handler()), 1 << 20);
    EXPECT_TRUE(readFile(out / "file.zip") == content);
    EXPECT_EQ(sleeper.waits(), (std::vector<double>{2}));

    auto seen = server.requests("/big.dmg");
    ASSERT_EQ(seen.size(), 2u);
    auto range = seen[1].header("Range");
    ASSERT_TRUE(range);
    // `substr(6)` skips "bytes=" and leaves the offset. The offset is at most the drop point,
    // because bytes sent before the drop need not all have reached the disk.
    auto offset = std::stoll(range->substr(6));
    EXPECT_GT(offset, 0);
    EXPECT_LE(offset, 1 << 19);
    EXPECT_EQ(*range, fmt::format("bytes={}-", offset));
    // The resumed request repeats the first answer's ETag, so a changed file comes back whole
    // instead of being appended.
    EXPECT_EQ(seen[1].header("If-Range"), "\"v1\"");
    // The resumed attempt counts on from what was on disk, never back to zero.
    for (size_t i = 1; i < log.calls.size(); ++i)
        EXPECT_GE(log.calls[i].first, log.calls[i - 1].first);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Downloader, ResumeFallsBackToTheLastModifiedValidator) {
    std::string content = pattern(200'000);
    writeFile(files / "f", content);
    // A weak ETag ("W/" prefix) is not usable for If-Range, so the resumed request must carry the
    // Last-Modified value instead.
    Reply first = droppedFile(files / "f", 100'000, "W/\"weak\"");
    first.headers.set("Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT");
    Reply rest = Reply::fromFile(files / "f");
    rest.headers.set("Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT");
    server.script("/f", {first, rest});
    http->download(server.url("/f"), out / "file.zip");
    EXPECT_TRUE(readFile(out / "file.zip") == content);
    EXPECT_EQ(server.requests("/f").at(1).header("If-Range"), "Tue, 01 Dec 2026 10:00:00 GMT");
}

// The second answer is a plain 200 with the whole body despite the Range request. A byte-identical
// result shows the 200 000 partial bytes were dropped and not prepended.
TEST_F(Downloader, ServerIgnoringRangeRestartsCleanly) {
    std::string content = pattern(400'000);
    writeFile(files / "f", content);
    server.script("/f", {droppedFile(files / "f", 200'000), Reply::ok(content, {{"ETag", "\"v1\""}})});
    EXPECT_EQ(http->download(server.url("/f"), out / "file.zip"), 400'000);
    EXPECT_TRUE(readFile(out / "file.zip") == content);
    EXPECT_TRUE(server.requests("/f").at(1).header("Range"));
}

// The resumed request still sends If-Range "v1", but the server answers with a new 250 000-byte
// file under "v2", and that file becomes the result.
TEST_F(Downloader, ChangedValidatorRestartsWithTheNewFile) {
    std::string before = pattern(300'000, 1);
    std::string after = pattern(250'000, 2);
    writeFile(files / "old", before);
    writeFile(files / "new", after);
    server.script("/f",
                  {droppedFile(files / "old", 150'000, "\"v1\""), Reply::fromFile(files / "new", "\"v2\"")});
    EXPECT_EQ(http->download(server.url("/f"), out / "file.zip"), 250'000);
    EXPECT_TRUE(readFile(out / "file.zip") == after);
    EXPECT_EQ(server.requests("/f").at(1).header("If-Range"), "\"v1\"");
}

TEST_F(Downloader, NoValidatorMeansAFreshSecondAttempt) {
    std::string content = pattern(100'000);
    writeFile(files / "f", content);
    // Without a validator, the partial bytes cannot be matched to the file, so the second request
    // asks for everything.
    server.script("/f", {droppedFile(files / "f", 50'000, std::nullopt), Reply::fromFile(files / "f")});
    http->download(server.url("/f"), out / "file.zip");
    EXPECT_TRUE(readFile(out / "file.zip") == content);
    EXPECT_FALSE(server.requests("/f").at(1).header("Range"));
}

// After the drop at 50 000, the resume gets a 206 for bytes 0–9. That range does not continue the
// partial file, so the download fails with the status in the message and no destination is
// created.
TEST_F(Downloader, PartialAnswerAtTheWrongOffsetFails) {
    std::string content = pattern(100'000);
    writeFile(files / "f", content);
    server.script("/f", {droppedFile(files / "f", 50'000),
                         Reply::withHeaders(206, {{"Content-Range", "bytes 0-9/100000"}}, "0123456789")});
    PelError e = downloadFailure(server.url("/f"));
    EXPECT_EQ(e.code(), ErrorCode::NET_HTTP_5XX);
    EXPECT_EQ(e.message(), "download 206 " + server.url("/f").text());
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(out / "file.zip"));
}

TEST_F(Downloader, StatusOtherThan200FailsOnceAndKeepsTheDestination) {
    server.script("/missing", {Reply::withStatus(404, "not here")});
    server.script("/busy", {Reply::withStatus(503, "later")});
    writeFile(out / "file.zip", "kept");
    PelError e = downloadFailure(server.url("/missing"));
    EXPECT_EQ(e.code(), ErrorCode::NET_HTTP_5XX);
    EXPECT_EQ(e.message(), "download 404 " + server.url("/missing").text());
    EXPECT_EQ(downloadFailure(server.url("/busy")).message(), "download 503 " + server.url("/busy").text());
    EXPECT_EQ(server.requests("/missing").size(), 1u);
    EXPECT_EQ(server.requests("/busy").size(), 1u);
    // Back-off starts at 2 seconds, so waits of at most 1 second can only be the per-host spacing,
    // which shows that no retry happened after the 404 or the 503.
    for (double w : sleeper.waits())
        EXPECT_LE(w, 1.0); // the throttle's spacing only, no retry
    EXPECT_EQ(readFile(out / "file.zip"), "kept");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Downloader, StallsTimeOutAfterThreeAttempts) {
    Reply stall = Reply::fromFile(files / "f", "\"v1\"");
    writeFile(files / "f", pattern(50'000));
    // Each attempt sends 1000 bytes and then goes silent until the 2-second request timeout. The
    // attempts therefore resume at 1000 and then at 2000, with waits of 2 and 8 seconds between
    // the three attempts.
    stall.stallAfter = 1000;
    server.script("/f", {stall});
    // Only a stall may strike: the bytes before it must arrive in time even on a busy machine.
    auto client = makeClient(2s);
    PelError e = downloadFailure(server.url("/f"), client.get());
    EXPECT_EQ(e.code(), ErrorCode::NET_TIMEOUT);
    EXPECT_EQ(e.message(), "download failed after 3 attempts: The request timed out.");
    // Three attempts are the limit, and the timeout message names that count.
    EXPECT_EQ(sleeper.waits(), (std::vector<double>{2, 8}));
    auto seen = server.requests("/f");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].header("Range"), "bytes=1000-");
    EXPECT_EQ(seen[2].header("Range"), "bytes=2000-");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Downloader, TwoStallsThenSuccess) {
    std::string content = pattern(60'000);
    writeFile(files / "f", content);
    Reply stall = Reply::fromFile(files / "f", "\"v1\"");
    stall.stallAfter = 20'000;
    // Two stalls at 20 000 bytes and then a full answer: the same 2 and 8 waits, with the third
    // attempt succeeding.
    server.script("/f", {stall, stall, Reply::fromFile(files / "f", "\"v1\"")});
    auto client = makeClient(2s); // as above: only the stalls may strike
    EXPECT_EQ(client->download(server.url("/f"), out / "file.zip"), 60'000);
    EXPECT_TRUE(readFile(out / "file.zip") == content);
    EXPECT_EQ(sleeper.waits(), (std::vector<double>{2, 8}));
}

TEST_F(Downloader, CancellationMidTransferLeavesNoTemporaryFile) {
    writeFile(files / "f", pattern(100'000));
    Reply stall = Reply::fromFile(files / "f");
    stall.stallAfter = 30'000;
    server.script("/f", {stall});
    std::stop_source stop;
    ProgressLog log;
    // Runs the download on another thread so this thread can cancel it while the reply is stalled
    // after 30 000 bytes.
    auto result = std::async(std::launch::async, [&] {
        return http->download(server.url("/f"), out / "file.zip", log.handler(), stop.get_token());
    });
    // Wait until bytes are on disk, then cancel.
    for (;;) {
        {
            std::lock_guard lock(log.mutex);
            // Waits for progress to reach 30 000, reading the log under its mutex, so the partial
            // file is known to exist when the stop is requested.
            if (!log.calls.empty() && log.calls.back().first >= 30'000) break;
        }
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_FALSE(leftovers().empty());
    stop.request_stop();
    // The cancel is thrown as `Cancelled`; the partial file is gone, no destination appears and no
    // retry follows.
    EXPECT_THROW(result.get(), platform::Cancelled);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(out / "file.zip"));
    EXPECT_EQ(server.requests("/f").size(), 1u);
}

TEST_F(Downloader, CancellationDuringTheBackOffLeavesNoTemporaryFile) {
    writeFile(files / "f", pattern(100'000));
    server.script("/f", {droppedFile(files / "f", 40'000)});
    std::stop_source stop;
    // The drop at 40 000 bytes leads to a back-off sleep, and the stop is requested inside that
    // sleep, so the cancellation happens between attempts.
    sleeper.onSleep([&] { stop.request_stop(); });
    EXPECT_THROW(http->download(server.url("/f"), out / "file.zip", {}, stop.get_token()),
                 platform::Cancelled);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(server.requests("/f").size(), 1u);
}

TEST_F(Downloader, RefusedUrlsAndRedirects) {
    try {
        // A plain-http URL is refused with INT_UNEXPECTED before any request.
        http->download(*Url::parse("http://127.0.0.1/x.zip"), out / "file.zip");
        FAIL();
    } catch (const PelError& e) {
        EXPECT_EQ(e.code(), ErrorCode::INT_UNEXPECTED);
        EXPECT_EQ(e.message(), "TLS required: http://127.0.0.1/x.zip");
    }
    // A redirect from the HTTPS server to a plain-http address is refused rather than followed.
    server.script("/r", {Reply::redirect(302, fmt::format("http://127.0.0.1:{}/plain", server.port()))});
    PelError e = downloadFailure(server.url("/r"));
    EXPECT_EQ(e.code(), ErrorCode::INT_UNEXPECTED);
    EXPECT_EQ(e.message(), "download redirect downgraded");

    // A downgrade met on the resumed attempt drops the partial file too.
    writeFile(files / "f", pattern(100'000));
    // Here the drop at 50 000 bytes is followed by a downgrading redirect on the resume. The
    // refusal must also remove the partial file, and `/plain` is never requested.
    server.script("/f", {droppedFile(files / "f", 50'000),
                         Reply::redirect(302, fmt::format("http://127.0.0.1:{}/plain", server.port()))});
    EXPECT_EQ(downloadFailure(server.url("/f")).message(), "download redirect downgraded");
    EXPECT_TRUE(server.requests("/plain").empty());
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Downloader, HttpsRedirectsAreFollowed) {
    // A relative redirect is followed on the same HTTPS server; 9 is the length of "zip bytes".
    server.script("/latest", {Reply::redirect(302, "/files/v2.zip")});
    server.script("/files/v2.zip", {Reply::ok("zip bytes")});
    EXPECT_EQ(http->download(server.url("/latest"), out / "file.zip"), 9);
    EXPECT_EQ(readFile(out / "file.zip"), "zip bytes");
}

TEST_F(Downloader, UnknownLengthReportsMinusOneThenTheSize) {
    // A chunked reply has no Content-Length, so every progress call before the last reports the
    // expected size as -1, and the last reports (70 000, 70 000).
    Reply chunked = Reply::ok(pattern(70'000));
    chunked.chunked = true;
    server.script("/c", {chunked});
    ProgressLog log;
    EXPECT_EQ(http->download(server.url("/c"), out / "file.zip", log.handler()), 70'000);
    ASSERT_GE(log.calls.size(), 2u);
    for (size_t i = 0; i + 1 < log.calls.size(); ++i)
        EXPECT_EQ(log.calls[i].second, -1);
    EXPECT_EQ(log.calls.back(), std::make_pair(std::int64_t(70'000), std::int64_t(70'000)));
}

TEST_F(Downloader, OtherTransferErrorsAreThrownUnchangedAtOnce) {
    // Connecting to a closed port throws the transport's own error with no back-off wait, because
    // only stalls and drops are retried.
    auto refused = *Url::parse(fmt::format("https://127.0.0.1:{}/f", pelsupport::closedLoopbackPort()));
    EXPECT_THROW(http->download(refused, out / "file.zip"), platform::TransportError);
    EXPECT_TRUE(sleeper.waits().empty());
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Downloader, DestinationFolderThatCannotTakeFilesFailsWithTheFileError) {
    // The destination's parent is a regular file, so the failure must come from the file system
    // before any request is sent.
    writeFile(out / "not-a-dir", "x");
    server.script("/f", {Reply::ok("x")});
    EXPECT_THROW(http->download(server.url("/f"), out / "not-a-dir" / "file.zip"), fs::filesystem_error);
    EXPECT_TRUE(server.requests("/f").empty());
}

// The digest comes from the bytes as they were written; it must be the finished file's whatever
// the attempts did: resumed, restarted because the server ignored the range or the file changed.
TEST_F(Downloader, DigestIsTheWholeFinishedFilesAcrossAttempts) {
    const std::string content = pattern(400'000);
    const std::string changed = pattern(250'000, 2);
    writeFile(files / "f", content);
    writeFile(files / "new", changed);
    // `expected` is a reference to `content` or `changed`, both of which outlive the loop.
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        const std::string& expected;
    };
    const Case cases[] = {
        {"whole", {Reply::fromFile(files / "f", "\"v1\"")}, content},
        {"resumed", {droppedFile(files / "f", 150'000), Reply::fromFile(files / "f", "\"v1\"")}, content},
        {"range ignored",
         {droppedFile(files / "f", 150'000), Reply::ok(content, {{"ETag", "\"v1\""}})},
         content},
        {"changed", {droppedFile(files / "f", 150'000), Reply::fromFile(files / "new", "\"v2\"")}, changed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own path, made from the address of its entry in `cases`, so one
        // case's scripted replies cannot be served to another.
        const std::string path = fmt::format("/digest-{}", static_cast<const void*>(&c));
        server.script(path, c.replies);
        const HTTP::DownloadedFile got = http->downloadFile(server.url(path), out / "file.zip");
        EXPECT_EQ(got.bytes, static_cast<std::int64_t>(c.expected.size()));
        EXPECT_TRUE(readFile(out / "file.zip") == c.expected);
        // The digest must equal that of the finished file, even when an attempt's bytes were kept,
        // discarded or replaced.
        EXPECT_EQ(got.sha256, platform::sha256Hex(c.expected));
        EXPECT_EQ(server.requests(path).size(), c.replies.size());
    }
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Downloader, AFolderAtTheDestinationIsReplacedByTheFile) {
    // A folder with contents sits at the destination and must be replaced by the downloaded file.
    fs::create_directories(out / "file.zip" / "inner");
    writeFile(out / "file.zip" / "inner" / "x", "x");
    server.script("/f", {Reply::ok("payload")});
    EXPECT_EQ(http->download(server.url("/f"), out / "file.zip"), 7);
    EXPECT_EQ(readFile(out / "file.zip"), "payload");
}

// The first pair fetches the same host, and the 300 ms delay in the first reply pushes the second
// request at least 300 ms later, showing the downloads took turns.
TEST_F(Downloader, DownloadsToOneHostTakeTurnsOtherHostsRunTogether) {
    Reply slow = Reply::ok(pattern(10'000, 3));
    slow.delay = 300ms;
    server.script("/a", {slow});
    ProgressLog logA, logB;
    auto a = std::async(std::launch::async,
                        [&] { return http->download(server.url("/a"), out / "a", logA.handler()); });
    auto b = std::async(std::launch::async,
                        [&] { return http->download(server.url("/a"), out / "b", logB.handler()); });
    EXPECT_EQ(a.get(), 10'000);
    EXPECT_EQ(b.get(), 10'000);
    auto seen = server.requests("/a");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GE(seen[1].time - seen[0].time, 300ms);

    // Each answer waits until both requests are in: only downloads sent together meet.
    pelsupport::Rendezvous together(2);
    server.on("/c", [&](const RecordedRequest&) {
        together.arriveAndWait();
        return Reply::ok(pattern(30'000, 5));
    });
    server.on("/d", [&](const RecordedRequest&) {
        together.arriveAndWait();
        return Reply::ok(pattern(40'000, 6));
    });
    ProgressLog logC, logD;
    auto c = std::async(std::launch::async, [&] {
        return http->download(server.url("/c", "127.0.0.1"), out / "c", logC.handler());
    });
    auto d = std::async(std::launch::async, [&] {
        return http->download(server.url("/d", "localhost"), out / "d", logD.handler());
    });
    EXPECT_EQ(c.get(), 30'000);
    EXPECT_EQ(d.get(), 40'000);
    EXPECT_TRUE(together.met()) << "the second download waited for the first one's answer";
    // Each one's progress went only to its own handler.
    for (auto [got, expected] : logC.calls)
        EXPECT_EQ(expected, 30'000);
    for (auto [got, expected] : logD.calls)
        EXPECT_EQ(expected, 40'000);
    EXPECT_EQ(logC.calls.back(), std::make_pair(std::int64_t(30'000), std::int64_t(30'000)));
    EXPECT_EQ(logD.calls.back(), std::make_pair(std::int64_t(40'000), std::int64_t(40'000)));
}

namespace {

// A new folder on another file system than the temporary folder's, or none where /dev/shm is
// not one: moving from there cannot be a rename.
std::optional<fs::path> folderOnAnotherFileSystem() {
    // Different `st_dev` values for /tmp and /dev/shm mean two file systems; if they match, no
    // folder is made and the caller skips.
    struct stat tmpStat {};
    struct stat shmStat {};
    if (::stat("/tmp", &tmpStat) != 0 || ::stat("/dev/shm", &shmStat) != 0 ||
        tmpStat.st_dev == shmStat.st_dev)
        return std::nullopt;
    // `mkdtemp` replaces the six X characters in place, so `shmPattern` then holds the new
    // folder's path.
    char shmPattern[] = "/dev/shm/pel-move-XXXXXX";
    if (!::mkdtemp(shmPattern)) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    return fs::path(shmPattern);
}

} // namespace

TEST_F(Downloader, FallsBackToCopyAcrossFileSystems) {
    const auto other = folderOnAnotherFileSystem();
    if (!other) GTEST_SKIP() << "no second file system at /dev/shm";
    const fs::path shm = *other;
    TempDir dest;
    std::string content = pattern(3 << 20);
    writeFile(shm / "pel-dl-x", content);
    // A move between file systems cannot be a rename, so it must copy the bytes, remove the source
    // and leave only `file.zip` in `dest`.
    pelkit::moveFile(shm / "pel-dl-x", dest / "file.zip");
    EXPECT_TRUE(readFile(dest / "file.zip") == content);
    EXPECT_FALSE(fs::exists(shm / "pel-dl-x"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dest.path()), fs::directory_iterator()),
              1); // no staging file

    // A failed copy leaves nothing behind beside the destination.
    writeFile(shm / "pel-dl-y", content);
    // The copy into a missing folder fails with the file-system error, and the source file is
    // kept.
    EXPECT_THROW(pelkit::moveFile(shm / "pel-dl-y", dest / "missing-dir" / "file.zip"), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(shm / "pel-dl-y"));
    fs::remove_all(shm);
}

TEST_F(Downloader, MovingAcrossFileSystemsClosesBothFilesWhateverTheOutcome) {
    const auto other = folderOnAnotherFileSystem();
    if (!other) GTEST_SKIP() << "no second file system at /dev/shm";
    const fs::path shm = *other;
    TempDir dest;
    writeFile(shm / "a", pattern(300'000));
    writeFile(shm / "b", pattern(300'000));
    fs::create_directory(shm / "folder");
    // The descriptor count taken before a success and two failures must be the same afterwards.
    // The folder source fails because it cannot be read as a file.
    const auto before = pelsupport::openDescriptorCount();
    pelkit::moveFile(shm / "a", dest / "a.zip");
    EXPECT_THROW(pelkit::moveFile(shm / "b", dest / "missing-dir" / "b.zip"), fs::filesystem_error);
    EXPECT_THROW(pelkit::moveFile(shm / "folder", dest / "folder.zip"),
                 fs::filesystem_error); // cannot be read
    EXPECT_EQ(pelsupport::openDescriptorCount(), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dest.path()), fs::directory_iterator()), 1)
        << "no staging file stays beside the destination";
    fs::remove_all(shm);
}

TEST_F(Downloader, DownloadToAnotherFileSystemIsReceivedThere) {
    struct stat tmpStat {};
    struct stat shmStat {};
    // Compares the temporary folder with /dev/shm to find a destination on another file system
    // than the default temporary location.
    if (::stat(fs::temp_directory_path().c_str(), &tmpStat) != 0 || ::stat("/dev/shm", &shmStat) != 0 ||
        tmpStat.st_dev == shmStat.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    char shmPattern[] = "/dev/shm/pel-dl-XXXXXX";
    ASSERT_TRUE(::mkdtemp(shmPattern));
    const fs::path shm = shmPattern;
    std::string content = pattern(500'000);
    server.script("/f", {Reply::ok(content)});
    EXPECT_EQ(http->download(server.url("/f"), shm / "file.zip"), 500'000);
    EXPECT_TRUE(readFile(shm / "file.zip") == content);
    // The only entry left is `file.zip`: no partial "pel-dl-" file stays in the destination's
    // folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(shm), fs::directory_iterator()), 1);
    fs::remove_all(shm);
}

// ---- Bounds of a transfer ----

// A published size of 1125 bytes admits at most 1136: nothing past that reaches the disk.
TEST_F(Downloader, ATransferPastThePublishedSizeStopsBeforeTheExcessIsWritten) {
    // The published size is 1125 bytes and at most 1136 are admitted. A body that announces more
    // is refused before any byte is written, and a body with no announced length is stopped once
    // it passes 1136.
    const pelkit::SizeLimit limit{1125, 1136};
    const std::string big = pattern(8 << 20);
    writeFile(files / "two-thousand", pattern(2000));
    Reply chunkedBig = Reply::ok(big);
    chunkedBig.chunked = true;
    Reply unannouncedStart = droppedFile(files / "two-thousand", 600);
    unannouncedStart.chunked = true;
    Reply chunked404 = Reply::withStatus(404, big);
    chunked404.chunked = true;

    struct Case {
        std::string name;
        std::vector<Reply> replies;
        std::optional<std::string> message; // none: the file arrives whole
        std::int64_t mostWritten;
    };
    // `message` selects the check. An empty string means the file arrives whole. Text means a
    // size-mismatch error with at most `mostWritten` bytes written. `std::nullopt` is either the
    // unannounced overrun or the cut error page.
    const Case cases[] = {
        {"NoLengthAnnounced", {chunkedBig}, std::nullopt, 1136},
        {"LengthAnnounced", {Reply::ok(big)}, fmt::format("size mismatch {} vs 1125", big.size()), 0},
        {"AtTheBound", {Reply::ok(pattern(1136))}, "", 1136},
        {"OneBytePast", {Reply::ok(pattern(1137))}, "size mismatch 1137 vs 1125", 0},
        // 600 bytes of unknown length, then the resumed rest announces 1400 more: 2000 in all.
        {"ResumedPastTheBound",
         {unannouncedStart, Reply::fromFile(files / "two-thousand", "\"v1\"")},
         "size mismatch 2000 vs 1125",
         600},
        {"ErrorPageIsCutAndJudgedByItsStatus", {chunked404}, std::nullopt, 1136},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/bound-" + c.name;
        server.script(path, c.replies);
        // The destination is reset to "kept" in each case, so a failed case can show that it left
        // the destination untouched.
        writeFile(out / "file.zip", "kept");
        ProgressLog log;
        std::optional<PelError> error;
        try {
            http->downloadFile(server.url(path), out / "file.zip", log.handler(), {}, limit);
        } catch (const PelError& e) {
            error = e;
        }
        // The highest byte count any progress call reported stands in for the bytes that reached
        // the disk.
        std::int64_t written = 0;
        for (const auto& call : log.calls)
            written = std::max(written, call.first);

        if (c.message && c.message->empty()) {
            EXPECT_FALSE(error) << error->message();
            EXPECT_EQ(readFile(out / "file.zip").size(), 1136u);
        } else if (c.message) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), ErrorCode::SRC_FEED_MALFORMED);
            EXPECT_EQ(error->message(), *c.message);
            EXPECT_LE(written, c.mostWritten);
            EXPECT_EQ(readFile(out / "file.zip"), "kept");
        } else if (c.name == "NoLengthAnnounced") {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), ErrorCode::SRC_FEED_MALFORMED);
            // Stopped at the first piece past the bound (the transport hands over at most 256 KiB
            // at a time), not at the end of the 8 MiB.
            std::int64_t seen = 0;
            // The reported size is read back from the message, because where an unannounced body
            // stops depends on how the transport splits it into pieces.
            ASSERT_EQ(std::sscanf(error->message().c_str(), "size mismatch %ld vs 1125", &seen), 1)
                << error->message();
            EXPECT_GT(seen, 1136);
            EXPECT_LE(seen, 1136 + 256 * 1024);
            EXPECT_LE(written, c.mostWritten);
            EXPECT_EQ(readFile(out / "file.zip"), "kept");
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), ErrorCode::NET_HTTP_5XX);
            EXPECT_EQ(error->message(), "download 404 " + server.url(path).text());
            EXPECT_LE(written, c.mostWritten);
        }
        // Refused once: a file too large is not asked for again.
        EXPECT_EQ(server.requests(path).size(), c.replies.size());
        EXPECT_TRUE(leftovers().empty());
    }
}

namespace {

// Announces `announced` bytes and then sends more, in pieces, as a broken or hostile server can.
class OverrunTransport final : public platform::HttpTransport {
public:
    OverrunTransport(int status, std::int64_t announced, std::vector<std::string> pieces)
        : status_(status), announced_(announced), pieces_(std::move(pieces)) {}
    using HttpTransport::perform;
    platform::HttpResponseHead perform(const platform::HttpRequest& request, platform::BodySink& sink,
                                       std::stop_token) override {
        platform::HttpResponseHead head{
            status_, {{"Content-Length", std::to_string(announced_)}}, request.url};
        sink.begin(head);
        for (const auto& piece : pieces_)
            sink.write(piece);
        return head;
    }

private:
    int status_;
    std::int64_t announced_;
    std::vector<std::string> pieces_;
};

} // namespace

// Three 600-byte pieces against an announced 1000 bytes. The first piece fits, the second would
// bring the total to 1200, so it is refused and only the (600, 1000) progress call is made.
TEST_F(Downloader, ABodyLongerThanItsAnnouncedLengthIsStoppedAtTheLength) {
    const std::vector<std::string> pieces(3, pattern(600));
    OverrunTransport overrun(200, 1000, pieces);
    auto client = makeClient(60s, &overrun);
    writeFile(out / "file.zip", "kept");
    ProgressLog log;
    try {
        client->downloadFile(Url::parse("https://files.example/f.zip").value(), out / "file.zip",
                             log.handler());
        ADD_FAILURE() << "no error";
    } catch (const PelError& e) {
        EXPECT_EQ(e.code(), ErrorCode::SRC_FEED_MALFORMED);
        EXPECT_EQ(e.message(), "size mismatch 1200 vs 1000");
    }
    EXPECT_EQ(log.calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{600, 1000}}));
    EXPECT_EQ(readFile(out / "file.zip"), "kept");
    EXPECT_TRUE(leftovers().empty());

    // An error answer's body is cut there too and the status decides.
    OverrunTransport overrunError(500, 1000, pieces);
    auto errorClient = makeClient(60s, &overrunError);
    try {
        errorClient->downloadFile(Url::parse("https://files.example/f.zip").value(), out / "file.zip");
        ADD_FAILURE() << "no error";
    } catch (const PelError& e) {
        EXPECT_EQ(e.code(), ErrorCode::NET_HTTP_5XX);
        EXPECT_EQ(e.message(), "download 500 https://files.example/f.zip");
    }
    EXPECT_TRUE(leftovers().empty());
}

} // namespace
