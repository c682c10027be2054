/*
 * Tests how AppModel hands a Mac App Store upgrade to the mas command-line tool, and how each way
 * that ends shows up in the status line and in the journal. The fixture connects a real DB and
 * Journal on a manual clock to a FakeEngine, installs that engine in the model, and seeds one
 * outdated, ticked row. Each test drives triggerMasUpgrade through a ManualExecutor until its
 * MainTask is done. FakeTools installs, removes or breaks a fake mas per case. journalEvents reads
 * the journal file back as one JSON object per line, so tests compare event counts before and
 * after an upgrade.
 */
#include "PelApp/Support/AppModelTestAccess.hpp"
#include "PelApp/Support/FakeEngine.hpp"
#include "PelApp/Support/ModelHarness.hpp"
#include "PelApp/Support/RunUntil.hpp"
#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/DB.hpp"
#include "PelKit/Core/Journal.hpp"
#include "Support/FakeTools.hpp"
#include "Support/ScriptedWorkspace.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

using pelapp::AppModelTestAccess;
using pelapp::MainTask;
using pelapptest::FakeEngine;
using pelapptest::makeRow;
using pelkit::Outcome;
using pelsupport::FakeReply;
using pelsupport::FakeTools;
using platform::Json;
using Ids = std::vector<std::string>;

class AppModelHandoffMas : public ::testing::Test {
protected:
    FakeTools tools;
    pelsupport::TempDir tmp{"pel-app-mas"};
    pelkit::testing::ScopedHomeOverride home{tmp / "home"};
    platform::ManualClock clock{platform::fromSeconds(1769900000.0)};
    // Members are built in declaration order, so tmp and home exist before db, and journal gets
    // db's address after db is built; moving these declarations would hand a member an unbuilt
    // object.
    pelkit::DB db{platform::Url::fromFilePath((tmp / "pel.db").string()), clock};
    pelkit::Journal journal{"01TESTRUN000", &db, clock};
    FakeEngine engine{nullptr, &journal};
    pelapptest::FakeEngineFactory factory{engine};
    pelsupport::ScriptedWorkspace workspace;
    platform::ManualExecutor executor;
    pelapptest::RecordingUrlOpener urls;
    pelapp::AppModel m{executor, factory, workspace, urls, pelapp::AppInfo{"1.2.3", "45", "/opt/pelloran"}};

    // Installs the fake engine through the test access hook and adds one outdated row with its ID
    // ticked. The first test's closing checks prove that this row and tick come through every mas
    // ending unchanged.
    AppModelHandoffMas() {
        AppModelTestAccess::engine(m) = &engine;
        m.rows.push_back(makeRow("com.example.store", "Store App", Outcome::outdated, "1.0", "2.0"));
        m.checkedIDs.insert("com.example.store");
    }

    // Starts an upgrade for track 497799835 and runs the executor until the task is done. A
    // failing ASSERT here only returns from this helper, so the calling test keeps going.
    void upgrade() {
        const MainTask task =
            MainTask::start(executor, m.triggerMasUpgrade("497799835", "Store App", "com.example.store"));
        ASSERT_TRUE(pelapptest::runUntil(executor, [&] { return task.isDone(); }));
    }

    // Flushes first so that buffered records reach the file. The result holds every record in the
    // file, including those from earlier cases, which is why callers count events before and
    // after.
    std::vector<Json> journalEvents() {
        journal.flush();
        std::vector<Json> events;
        std::istringstream in(pelsupport::readText(journal.file().filePath()));
        for (std::string line; std::getline(in, line);)
            events.push_back(Json::parse(line));
        return events;
    }
};

TEST_F(AppModelHandoffMas, EachWayMasEndsReportsInTheStatusLineAndOnlyAnExitStatusIsJournalled) {
    struct Case {
        const char* label;
        std::optional<FakeReply> mas; // nothing: no mas in the tool directories
        bool unstartable;
        bool shortTimeout;
        std::string status; // the status line, or its prefix (completed below)
        std::optional<Json> event;
    };
    const std::vector<Case> cases{
        {"success", FakeReply().withOut("==> Upgrading 1 outdated application\n"), false, false,
         "mas upgrade Store App: success",
         Json{{"bundleID", "com.example.store"},
              {"success", true},
              {"source", "mas"},
              {"message", "mas upgrade 497799835"}}},
        {"failure", FakeReply().withStatus(1).withErr("  Error: Not signed in\n"), false, false,
         "mas upgrade failed: Error: Not signed in",
         Json{{"bundleID", "com.example.store"},
              {"success", false},
              {"source", "mas"},
              {"code", "UNS_MAS"},
              {"message", "  Error: Not signed in\n"}}},
        {"missing", std::nullopt, false, false,
         "'mas' CLI not found in PATH — install with 'brew install mas'", std::nullopt},
        {"time-out", FakeReply().withDelay(30), false, true, "mas upgrade error: [INT_UNEXPECTED] ",
         std::nullopt},
        {"unstartable", std::nullopt, true, false, "mas upgrade error: ", std::nullopt},
    };
    // Every case starts with no mas and an empty call record, so a case never sees the previous
    // case's binary or calls.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        tools.remove("mas");
        tools.clearCalls();
        if (c.mas) tools.install("mas", *c.mas);
        // An executable file whose interpreter line names a path that does not exist, so mas is
        // present but cannot be started.
        if (c.unstartable) {
            std::ofstream(tools.path("mas")) << "#!/no/such/interpreter\n";
            std::filesystem::permissions(tools.path("mas"), std::filesystem::perms::owner_all);
        }
        // The shorter timeout lives in this optional only for the time-out case and is destroyed
        // at the end of the iteration, so later cases run with the normal limit.
        std::optional<pelkit::testing::ScopedToolTimeout> fast;
        if (c.shortTimeout) fast.emplace(pelsupport::shortTimeOutFor("mas", 0.3));
        // Taken before the upgrade because the journal file keeps growing across cases.
        const std::size_t eventsBefore = journalEvents().size();

        upgrade();

        // Completes the expected text. For the time-out case it becomes "mas upgrade error:
        // [INT_UNEXPECTED] " + the mas path + " timeout after 900s".
        std::string status = c.status;
        if (c.shortTimeout) status += tools.path("mas") + " timeout after 900s";
        if (c.unstartable) status += tools.path("mas") + ": ";
        // For the unstartable case only the start of the message is fixed here, so it is checked
        // as a prefix with rfind at position 0.
        if (c.unstartable) {
            EXPECT_EQ(m.statusMessage.rfind(status, 0), 0u) << m.statusMessage;
        } else {
            EXPECT_EQ(m.statusMessage, status);
        }
        // When mas ran, it was called exactly once, with the track ID as a single argument after
        // "upgrade".
        if (c.mas) {
            ASSERT_EQ(tools.callCount("mas"), 1);
            EXPECT_EQ(tools.calls("mas")[0].args, (Ids{"upgrade", "497799835"}));
        }
        const auto events = journalEvents();
        // Success and failure add exactly one install_result event. The missing, time-out and
        // unstartable cases add none.
        ASSERT_EQ(events.size(), eventsBefore + (c.event ? 1 : 0));
        if (c.event) {
            Json fields = events.back();
            EXPECT_EQ(fields["event"], "install_result");
            EXPECT_EQ(fields["run"], "01TESTRUN000");
            // Drops the stamp fields after checking event and run. In the failure case the journal
            // keeps stderr raw ("  Error: Not signed in\n"), while the status line shows it
            // trimmed.
            for (const char* stamped : {"ts", "run", "event", "schemaVersion"})
                fields.erase(stamped);
            EXPECT_EQ(fields, *c.event);
        }

        // Nothing else of the model moves.
        const pelapp::AppRow& row = m.rows.front();
        EXPECT_EQ(row.outcome, Outcome::outdated);
        EXPECT_FALSE(row.updating);
        EXPECT_FALSE(row.progressText);
        EXPECT_TRUE(m.updateLog.empty());
        EXPECT_TRUE(m.updateQueue.empty());
        EXPECT_EQ(m.activeCount, 0);
        EXPECT_FALSE(m.runningUpdate);
        EXPECT_FALSE(m.showUpdateSheet);
        EXPECT_TRUE(m.checkedIDs.contains("com.example.store"));
    }
}

TEST_F(AppModelHandoffMas, TheStatusLineNamesTheRunWhileMasWorks) {
    const std::string gate = tools.stateDir() + "go";
    // The fake mas loops until the gate file exists, which keeps the upgrade in flight so its
    // progress status can be read.
    tools.install("mas", FakeReply().withShell("while [ ! -e " + gate + " ]; do sleep 0.01; done"));
    const MainTask task =
        MainTask::start(executor, m.triggerMasUpgrade("497799835", "Store App", "com.example.store"));
    ASSERT_TRUE(pelapptest::runUntil(executor, [&] { return tools.callCount("mas") == 1; }));
    EXPECT_EQ(m.statusMessage, "mas upgrade 497799835 (Store App)…");
    // Creating the gate lets the looping mas exit, and the task then finishes.
    std::ofstream(gate) << "go";
    ASSERT_TRUE(pelapptest::runUntil(executor, [&] { return task.isDone(); }));
    EXPECT_EQ(m.statusMessage, "mas upgrade Store App: success");
}

TEST_F(AppModelHandoffMas, ATrackIdentifierThatIsNoDecimalNumberNeverReachesMas) {
    tools.install("mas", FakeReply().withOut("==> Upgrading everything\n"));
    // Flags, a negative number, an empty string, an embedded space and trailing shell text are all
    // rejected before mas is launched.
    for (const char* trackID : {"--all", "-1", "", "4977 99835", "497799835; rm"}) {
        SCOPED_TRACE(trackID);
        const MainTask task =
            MainTask::start(executor, m.triggerMasUpgrade(trackID, "Store App", "com.example.store"));
        ASSERT_TRUE(pelapptest::runUntil(executor, [&] { return task.isDone(); }));
        EXPECT_EQ(m.statusMessage, "mas upgrade error: unusable track identifier");
    }
    EXPECT_EQ(tools.callCount("mas"), 0);
    EXPECT_TRUE(journalEvents().empty());
}

// With no engine, mas still runs and its failure reaches the status line, but nothing is
// journalled.
TEST_F(AppModelHandoffMas, WithoutAnEngineTheRunIsNotJournalled) {
    tools.install("mas", FakeReply().withStatus(1).withErr("Error: nope\n"));
    AppModelTestAccess::engine(m) = nullptr;
    upgrade();
    EXPECT_EQ(m.statusMessage, "mas upgrade failed: Error: nope");
    EXPECT_TRUE(journalEvents().empty());
}

} // namespace
