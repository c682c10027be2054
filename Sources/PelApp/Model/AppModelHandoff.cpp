/*
 * Runs the updates that bypass the engine's own update path: a Homebrew cask install, an App Store
 * upgrade through the `mas` tool, opening App Store pages, and a HEAD request that learns a
 * download's size. Each coroutine does its blocking work through offMain and then resumes on the
 * main executor, where it writes model fields and notifies observers by group. updateViaBrew joins
 * the update run like a queued entry: it takes a slot, appears in updateQueue and the log, and
 * gives the slot back at its end. triggerMasUpgrade reports only through statusMessage and a
 * journal event. probeSize looks its row up again after the await.
 */
#include "PelApp/Model/AppModel.hpp"
#include "PelApp/Model/ErrorText.hpp"

#include "PelKit/Core/Journal.hpp"
#include "PelKit/Core/Proc.hpp"
#include "PelKit/Net/HTTP.hpp"
#include "PelKit/Update/Install/Installer.hpp"
#include "Platform/Unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>

namespace pelapp {

namespace {

// Timeout handed to Proc::run for `mas upgrade`: 900 seconds, fifteen minutes.
constexpr double kMasTimeoutSeconds = 900;
// The row's progress text while the HEAD request is out; the endings below clear it while the row
// still has a remote.
constexpr const char* kProbingSize = "Probing size…";

// The store's track identifiers are decimal numbers; anything else from a lookup answer (such as
// "--all" or "-1") would reach `mas` as an option.
bool isUsableTrackID(std::string_view trackID) {
    // "409183694" passes; "", "-1" and "12a" fail.
    return !trackID.empty() &&
           std::all_of(trackID.begin(), trackID.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

Task<void> AppModel::updateViaBrew(AppRow row, std::string token) {
    const std::string id = row.id;
    const std::string name = row.app.name;
    // A row that isBusy already reports is not handed off a second time.
    if (isBusy(id)) co_return;

    // The hand-off counts as an active update and holds a queue slot until it ends.
    takeSlot();
    // The sheet opens unless the user has suppressed it.
    showUpdateSheet = !sheetSuppressed;
    updateQueue.push_back(id);
    changed(ModelChange::run);
    const std::string command = "brew install --cask " + token;
    // The row shows the command with " --force", while activePhase holds it without.
    markUpdating(id, command + " --force");
    activeUpdateID = id;
    activePhase = command;
    changed(ModelChange::run);
    updateLog.push_back("→ " + name + " via Homebrew");
    changed(ModelChange::log);

    // Called on the worker; posted before the hand-off's own resumption, so it lands first.
    platform::Executor* const mainExecutor = &main_;
    // Copies `text` into the posted closure, because the worker's reference does not outlive the
    // call.
    pelkit::Installer::Progress onPhase = [this, mainExecutor, id](const std::string& text) {
        mainExecutor->post([this, id, text] {
            setProgress(id, text);
            activePhase = text;
            changed(ModelChange::run);
            updateLog.push_back("  · " + text);
            changed(ModelChange::log);
        });
    };
    // Captures token and onPhase by value, because the lambda runs on another thread while this
    // frame is suspended.
    auto work = [token, onPhase] { return pelkit::Installer::installViaBrew(token, onPhase); };
    std::optional<pelkit::InstallResult> result;
    std::exception_ptr error;
    try {
        result = co_await offMain(work);
    } catch (...) {
        error = std::current_exception();
    }

    // A returned result can still report failure; markDone then keeps its message as the row's
    // progress text.
    if (result) {
        markDone(id, result->success(), result->message());
        updateLog.push_back("✓ " + name + ": " + result->message());
    } else {
        // Rethrowing sorts the error: a PelError gives its code and message to the row and the
        // log, and anything else goes through errorText.
        try {
            std::rethrow_exception(error);
        } catch (const pelkit::PelError& e) {
            markDone(id, false, e.message());
            // The row can be gone after the await, for example when a rescan has replaced rows.
            if (AppRow* current = findRow(id)) {
                current->errorCode = e.code();
                current->errorMessage = e.message();
                changed(ModelChange::rows);
            }
            updateLog.push_back("✗ " + name + " [" + std::string(pelkit::rawValue(e.code())) +
                                "]: " + e.message());
        } catch (...) {
            const std::string text = errorText(std::current_exception());
            markDone(id, false, text);
            updateLog.push_back("✗ " + name + ": " + text);
        }
    }
    // One log notification covers the line pushed by either branch.
    changed(ModelChange::log);

    // Waiting entries found no slot while the hand-off held one; nothing else would start them.
    releaseSlot(id);
}

// Without the tool on PATH nothing is run, and the failure shows only as status.
Task<void> AppModel::triggerMasUpgrade(std::string trackID, std::string appName, std::string bundleID) {
    const std::optional<std::string> tool = pelkit::Proc::which("mas");
    if (!tool) {
        statusMessage = "'mas' CLI not found in PATH — install with 'brew install mas'";
        changed(ModelChange::status);
        co_return;
    }
    if (!isUsableTrackID(trackID)) {
        statusMessage = "mas upgrade error: unusable track identifier";
        changed(ModelChange::status);
        co_return;
    }
    statusMessage = "mas upgrade " + trackID + " (" + appName + ")…";
    changed(ModelChange::status);

    // Copies the path out of the optional, so the worker refers to nothing on the coroutine frame.
    auto work = [path = *tool, trackID] {
        return pelkit::Proc::run(path, {"upgrade", trackID}, kMasTimeoutSeconds);
    };
    std::optional<pelkit::ProcResult> result;
    std::string failure;
    try {
        result = co_await offMain(work);
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    // `failure` holds the error text of whatever offMain threw.
    if (!result) {
        statusMessage = "mas upgrade error: " + failure;
        changed(ModelChange::status);
        co_return;
    }

    // The journal gets an event only when the process came back; earlier failures show only in
    // statusMessage.
    platform::Json event{{"bundleID", bundleID}, {"success", result->ok()}, {"source", "mas"}};
    if (result->ok()) {
        statusMessage = "mas upgrade " + appName + ": success";
        event["message"] = "mas upgrade " + trackID;
    } else {
        // The status shows trimmed stderr, and the event keeps it raw.
        statusMessage = "mas upgrade failed: " + platform::unicode::trim(result->stdErr);
        event["code"] = "UNS_MAS";
        event["message"] = result->stdErr;
    }
    changed(ModelChange::status);
    // With no engine, which happens when bootstrap failed, nothing is journaled.
    if (engine) engine->journal().emit("install_result", event);
}

void AppModel::openInAppStore(const std::string& trackID) {
    // The track identifier is not checked here; if the URL does not parse, nothing opens.
    if (auto url = platform::Url::parse("macappstore://apps.apple.com/app/id" + trackID)) urls_.open(*url);
}

void AppModel::openAppStoreUpdatesPage() {
    if (auto url = platform::Url::parse("macappstore://showUpdatesPage")) urls_.open(*url);
}

Task<void> AppModel::probeSize(std::string id) {
    AppRow* row = findRow(id);
    // Skips rows that are missing, have no remote or download URL, or already know their size.
    if (!row || !row->remote || !row->remote->downloadURL || row->remote->sizeBytes) co_return;
    // The URL is copied by value because `row` may dangle after the await.
    const platform::Url url = *row->remote->downloadURL;
    row->progressText = kProbingSize;
    changed(ModelChange::rows);

    // The seam's client if one is set, otherwise the shared one, looked up at each probe.
    pelkit::HTTP* const http = seams_.http ? seams_.http : &pelkit::HTTP::shared();
    // The stop token lets a cancelled task end the request.
    auto work = [http, url](std::stop_token stop) { return http->head(url, std::move(stop)); };
    const std::optional<std::int64_t> size = co_await offMain(work);

    // Rows may have been replaced while the request ran, so the earlier pointer is not reused.
    row = findRow(id);
    if (!row) co_return;
    // A size below 1 would become the expected size of every later download of this row and fail it.
    if (!size || *size < 1) {
        row->progressText.reset();
        changed(ModelChange::rows);
        co_return;
    }
    // A new resolution removed the remote, so nothing is left to attach the size to.
    if (!row->remote) co_return;
    // A newer release came in meanwhile: the size belongs to the file that was probed, not to it.
    if (row->remote->downloadURL != url) {
        row->progressText.reset();
        changed(ModelChange::rows);
        co_return;
    }
    row->remote->sizeBytes = *size;
    row->progressText.reset();
    changed(ModelChange::rows);
    // For example "· probeSize <id> → 52428800 bytes".
    updateLog.push_back(fmt::format("· probeSize {} → {} bytes", id, *size));
    changed(ModelChange::log);
}

} // namespace pelapp
