/*
 * Checks that a window's start-up scan and its kill-switch request run independently of each
 * other, and that each shown window starts both and has one Rescan command. Gate holds each
 * kill-switch request on the server's thread until the test releases it, so the test fixes the
 * order in which the two tasks finish. ScanHarness supplies the model and a fake engine whose
 * checks the test answers, and runUntil drives events until a condition holds.
 */
#include "PelApp/Launch/PelAppMain.hpp"
#include "PelApp/Support/QtTestApp.hpp"
#include "PelApp/Support/ScanHarness.hpp"
#include "PelApp/Views/MainWindow.hpp"
#include "PelApp/Views/WindowGroup.hpp"
#include "Support/TestServer.hpp"

#include <QAction>
#include <QGuiApplication>
#include <QMenu>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Holds each request until the test lets one more through, then answers `reply`.
class Gate {
public:
    explicit Gate(pelsupport::Reply reply) : reply_(std::move(reply)) {}
    // Called on the server's thread for each request; it counts the arrival first, so the test can
    // see a request is being held before it lets that request through.
    pelsupport::Reply pass() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        // Each openOnce raises opened_ by one, so exactly one more waiting request passes per
        // call, whatever the number of waiters.
        changed_.wait(lock, [&] { return opened_ > passed_; });
        ++passed_;
        return reply_;
    }
    void openOnce() {
        std::lock_guard lock(mutex_);
        ++opened_;
        changed_.notify_all();
    }
    int arrived() const {
        std::lock_guard lock(mutex_);
        return arrived_;
    }

private:
    // Mutable so the const arrived() can still take the lock.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    pelsupport::Reply reply_;
    int arrived_ = 0;
    int opened_ = 0;
    int passed_ = 0;
};

// A kill-switch endpoint that demands version 9, one request at a time, when the test says so.
struct GatedKillSwitch {
    pelsupport::TestServer server;
    // The handler captures the shared pointer, so the gate outlives the struct's own member while
    // a request still waits inside it.
    std::shared_ptr<Gate> gate =
        std::make_shared<Gate>(pelsupport::Reply::ok(R"({"forceUpgrade":true,"minVersion":"9"})"));
    GatedKillSwitch() {
        server.on("/killswitch.json", [g = gate](const pelsupport::RecordedRequest&) { return g->pass(); });
    }
    ~GatedKillSwitch() {
        // Up to eight held requests are released, so no server thread stays blocked when the
        // server is destroyed.
        for (int i = 0; i < 8; ++i)
            gate->openOnce(); // lets an unexpected request end before the server stops
    }
    pelkit::KillSwitchOptions options() const {
        pelkit::KillSwitchOptions o;
        o.baseURL = server.baseUrl();
        o.caFile = server.caFile();
        return o;
    }
};

// The status line the model shows once the answer demanding version 9 has been applied.
constexpr const char* kDemand = "New required version 9. ";

// Runs twice with opposite endings: first start-up finishes while the request is held, then the
// request is answered while the start-up check is pending.
TEST(WindowTasks, StartUpAndKillSwitchCheckDoNotWaitForEachOther) {
    GatedKillSwitch killSwitch;
    pelapptest::ScanHarness h;
    h.scanFinds({"com.a"});

    auto tasks = pelapp::startWindowTasks(*h.model, killSwitch.options());
    // Start-up waits for its check while the kill-switch request is unanswered: the first finishes
    // before the second, then the second finishes while start-up could not go on.
    ASSERT_TRUE(h.runUntil([&] {
        return h.engine.pendingChecks() == std::vector<std::string>{"com.a"} &&
               killSwitch.gate->arrived() == 1;
    }));
    h.engine.answerCheck("com.a", pelapptest::resolution(pelkit::Outcome::upToDate, "1.0"));
    ASSERT_TRUE(h.runUntil([&] { return tasks.bootstrap.isDone(); }));
    EXPECT_FALSE(tasks.killSwitch.isDone());
    EXPECT_EQ(h.model->statusMessage, "Ready");
    killSwitch.gate->openOnce();
    ASSERT_TRUE(h.runUntil([&] { return tasks.killSwitch.isDone(); }));
    EXPECT_EQ(h.model->statusMessage, kDemand);

    h.scanFinds({"com.b"});
    // Starts a new pair of tasks; arrivals add up across rounds, so this round waits for the
    // second request.
    tasks = pelapp::startWindowTasks(*h.model, killSwitch.options());
    ASSERT_TRUE(h.runUntil([&] {
        return h.engine.pendingChecks() == std::vector<std::string>{"com.b"} &&
               killSwitch.gate->arrived() == 2;
    }));
    killSwitch.gate->openOnce();
    ASSERT_TRUE(h.runUntil([&] { return tasks.killSwitch.isDone(); }));
    // The kill-switch task ends while the com.b check is still unanswered, and its demand already
    // shows in the status line.
    EXPECT_FALSE(tasks.bootstrap.isDone());
    EXPECT_EQ(h.model->statusMessage, kDemand);
    h.engine.answerCheck("com.b", pelapptest::resolution(pelkit::Outcome::upToDate, "1.0"));
    ASSERT_TRUE(h.runUntil([&] { return tasks.bootstrap.isDone(); }));
}

TEST(WindowTasks, EachShownWindowStartsBothTasksAndCarriesTheRescanCommand) {
    GatedKillSwitch killSwitch;
    pelapptest::ScanHarness h;
    h.scanFinds({"com.a"});
    h.engine.setCheckReply("com.a", pelapptest::resolution(pelkit::Outcome::upToDate, "1.0"));
    pelapp::WindowGroup group(*h.model);
    pelapp::PelAppMain shell(*h.model, group, killSwitch.options());
    // Quitting on the last closed window stays on with the shell in place.
    EXPECT_TRUE(QGuiApplication::quitOnLastWindowClosed());
    // Start-up ends first, then the demand is let through and stays in the status line.
    const auto bothTasksRan = [&](int scans, int requests) {
        EXPECT_TRUE(h.runUntil([&] {
            return h.engine.scanCount() == scans && !h.model->busy && h.model->statusMessage == "Ready" &&
                   killSwitch.gate->arrived() == requests;
        }));
        killSwitch.gate->openOnce();
        EXPECT_TRUE(h.runUntil([&] { return h.model->statusMessage == kDemand; }));
    };

    auto* window = shell.openMainWindow();
    pelapptest::flushUi();
    bothTasksRan(1, 1);

    auto* rescan = window->fileMenu()->findChild<QAction*>("rescanCommand");
    ASSERT_NE(rescan, nullptr);
    EXPECT_EQ(rescan->text(), "Rescan");
    EXPECT_EQ(rescan->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_R));
    h.model->busy = true;
    // Sends the status change so the window updates the command's enabled state before it is
    // checked.
    h.model->changed(pelapp::ModelChange::status);
    pelapptest::flushUi();
    EXPECT_TRUE(rescan->isEnabled()) << "the command works during a scan";
    h.model->busy = false;
    rescan->trigger();
    ASSERT_TRUE(h.runUntil([&] { return h.engine.scanCount() == 2 && !h.model->busy; }));
    ASSERT_TRUE(h.runUntil([&] { return h.model->statusMessage == "Ready"; }));

    // Showing the window again repeats both tasks, without a second command.
    window->hide();
    window->show();
    pelapptest::flushUi();
    // The rescan made two scans, so showing the window again brings the count to three and the
    // request count to two.
    bothTasksRan(3, 2);
    EXPECT_EQ(window->fileMenu()->findChildren<QAction*>("rescanCommand").size(), 1);

    // The windows are deleted while the harness and the server still exist.
    for (auto* w : group.windows())
        delete w;
    pelapptest::flushUi();
}

} // namespace
