/*
 * Tests AppModel::probeSize, which asks an HTTP client for the size of a row's remote download and
 * writes it into that row's remote version. A local TestServer answers with replies set per test.
 * The HTTP client trusts the server's CA file and is given a manual clock and a virtual sleeper.
 * The model gets this client through AppModelSeams. The cases cover where the size comes from
 * (Content-Length, or the total in a ranged GET's Content-Range), which sizes are kept, what
 * happens when the row changes while the request is in flight, which rows are never probed, and
 * the fallback to a shared client.
 */
#include "PelApp/Support/AppModelTestAccess.hpp"
#include "PelApp/Support/FakeEngine.hpp"
#include "PelApp/Support/ModelHarness.hpp"
#include "PelApp/Support/RunUntil.hpp"
#include "PelKit/Net/HTTP.hpp"
#include "Support/ScriptedWorkspace.hpp"
#include "Support/TestServer.hpp"
#include "Support/VirtualSleeper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace {

using pelapp::MainTask;
using pelapptest::makeRow;
using pelkit::Outcome;
using pelsupport::RecordedRequest;
using pelsupport::Reply;
using Ids = std::vector<std::string>;

// A file of `total` bytes as a server without a usable Content-Length tells it: an empty HEAD,
// then a Content-Range for a one-byte ranged GET.
Reply rangedOnly(const RecordedRequest& request, const std::string& total) {
    // HEAD gets a bare 200. Any other request gets a 206 whose Content-Range ends in the total,
    // for example "bytes 0-0/5368709120", which is read as 5368709120 bytes.
    if (request.method == "HEAD") return Reply::withStatus(200);
    return Reply::withHeaders(206, {{"Content-Range", "bytes 0-0/" + total}}, "x");
}

class AppModelHandoffProbe : public ::testing::Test {
protected:
    pelsupport::TestServer server;
    platform::ManualClock httpClock;
    pelsupport::VirtualSleeper sleeper{httpClock};
    // The options come from an immediately invoked lambda. It uses server, httpClock and sleeper,
    // which are declared above and so are built before http.
    pelkit::HTTP http{[this] {
        pelkit::HTTPOptions options;
        options.caFile = server.caFile();
        options.clock = &httpClock;
        options.sleeper = &sleeper;
        return options;
    }()};
    pelapptest::FakeEngine engine;
    pelapptest::FakeEngineFactory factory{engine};
    pelsupport::ScriptedWorkspace workspace;
    platform::ManualExecutor executor;
    pelapptest::RecordingUrlOpener urls;
    // Passing .http makes the model use this client instead of the shared one; the last test
    // covers the case without it.
    pelapp::AppModel m{executor,
                       factory,
                       workspace,
                       urls,
                       pelapp::AppInfo{"1.2.3", "45", "/opt/pelloran"},
                       pelapp::AppModelSeams{.http = &http}};
    platform::Url fileURL = server.url("/app.zip");

    // sha256 "abc" lets tests check that a probe leaves the rest of the remote version alone. With
    // no size given, the row is one that gets probed.
    void addRow(std::optional<std::int64_t> size = std::nullopt) {
        m.rows.push_back(makeRow("com.example", "Example", Outcome::outdated, "1.0", "2.0"));
        m.rows.back().remote->downloadURL = fileURL;
        m.rows.back().remote->sha256 = "abc";
        m.rows.back().remote->sizeBytes = size;
    }
    MainTask probe() { return MainTask::start(executor, m.probeSize("com.example")); }
    bool ended(const MainTask& task) {
        return pelapptest::runUntil(executor, [&] { return task.isDone(); });
    }
};

// Sizes of zero or below, and failed requests, leave the row with no size and write no log line.
TEST_F(AppModelHandoffProbe, TheServersSizeIsWrittenIntoTheRowOnlyWhenItIsAtLeastOneByte) {
    struct Case {
        const char* label;
        std::function<Reply(const RecordedRequest&)> answer;
        std::optional<std::int64_t> size; // written into the row; nothing: the probe found none
    };
    const std::vector<Case> cases{
        {"content length", [](const RecordedRequest&) { return Reply::ok(std::string(1234, 'x')); }, 1234},
        {"ranged fallback", [](const RecordedRequest& r) { return rangedOnly(r, "5368709120"); }, 5368709120},
        {"total of zero", [](const RecordedRequest& r) { return rangedOnly(r, "0"); }, std::nullopt},
        {"negative total", [](const RecordedRequest& r) { return rangedOnly(r, "-5"); }, std::nullopt},
        {"not found", [](const RecordedRequest&) { return Reply::withStatus(404); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        server.on("/app.zip", c.answer);
        // A fresh row and an empty log for each case, so findRow and the log checks see only this
        // case.
        m.rows.clear();
        m.updateLog.clear();
        addRow();

        const MainTask task = probe();
        ASSERT_TRUE(ended(task));

        const pelapp::AppRow& row = *m.findRow("com.example");
        // Whatever the outcome, the probe clears the "Probing size…" text when it ends.
        EXPECT_FALSE(row.progressText);
        EXPECT_EQ(row.remote->sizeBytes, c.size);
        EXPECT_EQ(row.remote->sha256, "abc") << "the rest of the remote version stays";
        EXPECT_EQ(row.remote->downloadURL, fileURL);
        if (c.size) {
            // The log line names the row and the size, for example "· probeSize com.example → 1234
            // bytes".
            EXPECT_EQ(m.updateLog, (Ids{"· probeSize com.example → " + std::to_string(*c.size) + " bytes"}));
        } else {
            EXPECT_TRUE(m.updateLog.empty());
        }
    }
}

// The server holds its answer until the test has changed the model, so each change happens while
// the probe is waiting.
TEST_F(AppModelHandoffProbe, WhatChangesWhileTheServerAnswersDecidesWhetherTheSizeIsKept) {
    struct Case {
        const char* label;
        std::function<void(pelapp::AppModel&)> change;
        std::optional<std::string> progressText; // of the row with the identifier afterwards, if any
    };
    const std::vector<Case> cases{
        {"newer release",
         [](pelapp::AppModel& model) {
             model.rows.front().remote->version = "3.0";
             model.rows.front().remote->downloadURL = platform::Url::parse("https://127.0.0.1/app-3.0.zip");
         },
         std::nullopt},
        {"no remote version", [](pelapp::AppModel& model) { model.rows.front().remote.reset(); },
         "Probing size…"},
        {"row gone", [](pelapp::AppModel& model) { model.rows.clear(); }, std::nullopt},
        {"same release", [](pelapp::AppModel&) {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::atomic<bool> answer = false;
        server.on("/app.zip", [&](const RecordedRequest&) {
            // Holds the server thread in 1 ms sleeps, for at most 60,000 of them, until the test
            // sets answer.
            for (int i = 0; i < 60'000 && !answer; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return Reply::ok(std::string(1234, 'x'));
        });
        // Server request records persist across cases, so the check waits for one request beyond
        // this count.
        const std::size_t before = server.requests("/app.zip").size();
        m.rows.clear();
        m.updateLog.clear();
        addRow();

        const MainTask task = probe();
        ASSERT_TRUE(
            pelapptest::runUntil(executor, [&] { return server.requests("/app.zip").size() > before; }));
        // While the request is in flight, the row shows the probing text.
        EXPECT_EQ(m.findRow("com.example")->progressText, "Probing size…");
        c.change(m);
        answer = true;
        ASSERT_TRUE(ended(task));

        const pelapp::AppRow* row = m.findRow("com.example");
        // Nothing to check in the "row gone" case, because the row no longer exists.
        if (!row) continue;
        EXPECT_EQ(row->progressText, c.progressText);
        // Only an unchanged release keeps the 1234-byte size and logs it. After a newer release,
        // the size stays unset. With the remote version removed, the row keeps "Probing size…".
        const bool kept = std::string(c.label) == "same release";
        if (row->remote) {
            EXPECT_EQ(row->remote->sizeBytes, kept ? std::optional<std::int64_t>(1234) : std::nullopt);
        }
        EXPECT_EQ(m.updateLog.size(), kept ? 1u : 0u);
    }
}

// A row that already has a size, has no download URL, has no remote version, or is absent gets no
// request, no row notification and no log line.
TEST_F(AppModelHandoffProbe, ARowThatHasASizeOrNoAddressIsNotProbedAtAll) {
    server.script("/app.zip", {Reply::ok("x")});
    int rowChanges = 0;
    // Counts only notifications that include the rows group. Zero means the probing text was never
    // shown.
    m.addObserver([&](pelapp::ModelChange group) {
        if (pelapp::hasChange(group, pelapp::ModelChange::rows)) ++rowChanges;
    });
    const std::vector<std::function<void()>> setups{
        [&] { addRow(987); },
        [&] {
            addRow();
            m.rows.back().remote->downloadURL.reset();
        },
        [&] {
            addRow();
            m.rows.back().remote.reset();
        },
        [] {},
    };
    for (const auto& setup : setups) {
        m.rows.clear();
        setup();
        const MainTask task = probe();
        ASSERT_TRUE(ended(task));
    }
    EXPECT_EQ(rowChanges, 0) << "no \"Probing size…\"";
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(m.updateLog.empty());
}

TEST_F(AppModelHandoffProbe, WithoutAClientOfItsOwnTheModelAsksTheSharedOne) {
    server.script("/app.zip", {Reply::ok(std::string(77, 'x'))});
    // Installs the fixture's client as the shared one for this scope. The harness model has no
    // HTTP seam of its own, so its probe must reach this server through that client to record 77
    // bytes.
    pelkit::testing::ScopedSharedHTTP shared(http);
    pelapptest::ModelHarness h;
    h.model.rows.push_back(makeRow("com.example", "Example", Outcome::outdated, "1.0", "2.0"));
    h.model.rows.back().remote->downloadURL = fileURL;
    // The harness model runs on the harness's own executor, not on the fixture's.
    const MainTask task = MainTask::start(h.executor, h.model.probeSize("com.example"));
    ASSERT_TRUE(pelapptest::runUntil(h.executor, [&] { return task.isDone(); }));
    EXPECT_EQ(h.model.rows.back().remote->sizeBytes, 77);
}

} // namespace
