/*
 * Runs checkKillSwitch against a local test server scripted with kill-switch documents, and checks
 * the status line the model is left with. Only a forced minimum version above the model's own
 * changes it. A non-forced or lower version, an error status, a body that is not JSON and an
 * unreachable server all leave "Ready".
 */
#include "PelApp/Launch/PelAppMain.hpp"
#include "PelApp/Model/AppModel.hpp"
#include "PelApp/Support/ModelHarness.hpp"
#include "PelApp/Support/RunUntil.hpp"
#include "Support/TestServer.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace {

class KillSwitchServer : public ::testing::Test {
protected:
    // Points the check at this fixture's server, with that server's CA file.
    pelkit::KillSwitchOptions options() const {
        pelkit::KillSwitchOptions o;
        o.baseURL = server.baseUrl();
        o.caFile = server.caFile();
        return o;
    }
    // Runs the check for a model of `info` and answers the status line it leaves.
    std::string statusAfterCheck(const pelapp::AppInfo& info) {
        // A fresh model for each call, so no case sees the status left by another; a model the
        // check leaves untouched reads "Ready".
        pelapp::AppModel model(h.executor, h.factory, h.workspace, h.urls, info);
        auto task = pelapp::MainTask::start(h.executor, pelapp::checkKillSwitch(model, options()));
        // runUntil drives the harness executor until the task completes; with EXPECT rather than
        // ASSERT, the status is still returned after a timeout.
        EXPECT_TRUE(pelapptest::runUntil(h.executor, [&] { return task.isDone(); }));
        return model.statusMessage;
    }

    pelsupport::TestServer server;
    pelapptest::ModelHarness h;
};

TEST_F(KillSwitchServer, DocumentsFromTheServerBecomeTheStatusLine) {
    struct Case {
        std::vector<pelsupport::Reply> replies;
        const char* expected;
    };
    using pelsupport::Reply;
    // The 1.0 case is forced but below the model's 1.2.3, and the 500 case carries a forcing body
    // yet is ignored for its status.
    const Case cases[] = {
        {{Reply::ok(R"({"forceUpgrade":true,"minVersion":"2.0","message":"Please update."})")},
         "New required version 2.0. Please update."},
        {{Reply::ok(R"({"forceUpgrade":true,"minVersion":"2.0"})")}, "New required version 2.0. "},
        {{Reply::ok(R"({"forceUpgrade":false,"minVersion":"2.0","message":"x"})")}, "Ready"},
        {{Reply::ok(R"({"forceUpgrade":true,"minVersion":"1.0","message":"x"})")}, "Ready"},
        {{Reply::withStatus(500, R"({"forceUpgrade":true,"minVersion":"2.0"})")}, "Ready"},
        {{Reply::ok("not json")}, "Ready"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // One reply per case, so each case makes exactly one request; the count after the loop
        // checks this.
        server.script("/killswitch.json", c.replies);
        EXPECT_EQ(statusAfterCheck({"1.2.3", "45", ""}), c.expected);
    }
    EXPECT_EQ(server.requests("/killswitch.json").size(), std::size(cases));
}

TEST_F(KillSwitchServer, AModelWithoutVersionAsksAsVersionZero) {
    // An empty AppInfo is compared as version zero, so 0.5 demands an upgrade; the same document
    // leaves a 1.2.3 model at "Ready".
    server.script("/killswitch.json", {pelsupport::Reply::ok(R"({"forceUpgrade":true,"minVersion":"0.5"})")});
    EXPECT_EQ(statusAfterCheck({}), "New required version 0.5. ");
    EXPECT_EQ(statusAfterCheck({"1.2.3", "45", ""}), "Ready");
}

TEST_F(KillSwitchServer, AnUnreachableServerChangesNothing) {
    pelkit::KillSwitchOptions o = options();
    {
        pelsupport::TestServer gone;
        o.baseURL = gone.baseUrl();
    }
    pelapp::AppModel model(h.executor, h.factory, h.workspace, h.urls, {"1.2.3", "45", ""});
    auto task = pelapp::MainTask::start(h.executor, pelapp::checkKillSwitch(model, o));
    ASSERT_TRUE(pelapptest::runUntil(h.executor, [&] { return task.isDone(); }));
    EXPECT_EQ(model.statusMessage, "Ready");
}

} // namespace
