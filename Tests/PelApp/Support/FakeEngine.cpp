/*
 * Implements the scripted engine that the header describes. scan() hands back a stored result and
 * counts its calls. check() and update() record each call, then either answer at once from a
 * scripted reply or script, or block on the shared condition variable until a test thread supplies
 * one. One mutex guards all state, and every setter notifies `changed_` so that each blocked call
 * rechecks its own condition. Update waits also watch the caller's stop token and throw
 * platform::Cancelled when it fires. The factory hands out its one engine, or rethrows a failure
 * it was told to give.
 */
#include "PelApp/Support/FakeEngine.hpp"

#include "Platform/Errors.hpp"

#include <algorithm>

namespace pelapptest {

FakeEngine::FakeEngine(std::shared_ptr<pelkit::Overrides> overrides, pelkit::Journal* journal)
    : overrides_(overrides ? std::move(overrides) : memoryOverrides()), journal_(journal) {}

std::shared_ptr<pelkit::Overrides> FakeEngine::memoryOverrides(pelkit::OverridesFile file) {
    return std::make_shared<pelkit::Overrides>(std::move(file), std::nullopt);
}

void FakeEngine::setScan(pelkit::ScanResult result) {
    std::lock_guard lock(mutex_);
    scan_ = std::move(result);
}

int FakeEngine::scanCount() const {
    std::lock_guard lock(mutex_);
    return scans_;
}

pelkit::ScanResult FakeEngine::scan() {
    std::lock_guard lock(mutex_);
    ++scans_;
    return scan_;
}

// The lock is dropped before answerCheck is called because that function takes the same
// non-recursive mutex. The reply is copied into the map and then moved into answerCheck.
void FakeEngine::setCheckReply(const std::string& bundleID, pelkit::ResolvedApp reply) {
    {
        std::lock_guard lock(mutex_);
        checkReplies_[bundleID] = reply;
    }
    answerCheck(bundleID, std::move(reply));
}

void FakeEngine::answerCheck(const std::string& bundleID, pelkit::ResolvedApp reply) {
    std::lock_guard lock(mutex_);
    // Every unanswered entry for this identifier gets the same reply, so two waiting checks of
    // "com.a" both wake. Entries that already hold an answer are not overwritten.
    for (auto& [id, answer] : waitingChecks_) {
        if (id == bundleID && !answer) answer = reply;
    }
    // notify_all rather than notify_one, because several checks may be blocked, each on its own
    // ticket.
    changed_.notify_all();
}

std::vector<std::string> FakeEngine::pendingChecks() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, answer] : waitingChecks_) {
        // Answered entries stay in the list for good, so they are filtered out here.
        if (!answer) out.push_back(id);
    }
    return out;
}

std::vector<std::string> FakeEngine::checkCalls() const {
    std::lock_guard lock(mutex_);
    return checkCalls_;
}

// The cache flag is ignored, so a scripted reply or a test answer decides the result either way.
pelkit::ResolvedApp FakeEngine::check(const pelkit::InstalledApp& app, bool) {
    std::unique_lock lock(mutex_);
    checkCalls_.push_back(app.bundleID);
    std::optional<pelkit::ResolvedApp> reply;
    // A scripted reply returns without adding a waiting entry, so such calls never show up in
    // pendingChecks().
    if (auto it = checkReplies_.find(app.bundleID); it != checkReplies_.end()) {
        reply = it->second;
    } else {
        // Entries are never removed, so the index stays valid while the list grows.
        waitingChecks_.emplace_back(app.bundleID, std::nullopt);
        const auto ticket = waitingChecks_.size() - 1;
        // The wait keys on the ticket index, not the identifier, so each call takes the answer
        // written into its own entry.
        changed_.wait(lock, [&] { return waitingChecks_[ticket].second.has_value(); });
        reply = waitingChecks_[ticket].second;
    }
    // The caller's app replaces whatever app the reply carried, so tests only need to script the
    // outcome and remote fields.
    reply->app = app;
    return *reply;
}

void FakeEngine::setUpdateScript(const std::string& bundleID, UpdateScript script) {
    std::lock_guard lock(mutex_);
    updateScripts_[bundleID] = std::move(script);
    changed_.notify_all();
}

void FakeEngine::release(const std::string& bundleID) {
    std::lock_guard lock(mutex_);
    ++releases_[bundleID];
    changed_.notify_all();
}

std::vector<std::string> FakeEngine::pendingUpdates() const {
    std::lock_guard lock(mutex_);
    return waitingUpdates_;
}

std::vector<FakeEngine::UpdateCall> FakeEngine::updateCalls() const {
    std::lock_guard lock(mutex_);
    return updateCalls_;
}

pelkit::InstallResult FakeEngine::update(const pelkit::InstalledApp& app, const pelkit::RemoteVersion& remote,
                                         const pelkit::EngineOptions& opts,
                                         const pelkit::Engine::UpdateProgress& progress,
                                         const pelkit::Engine::BytesProgress& bytesProgress,
                                         std::stop_token stop) {
    const std::string id = app.bundleID;
    UpdateScript script;
    {
        std::unique_lock lock(mutex_);
        updateCalls_.push_back({app, remote, opts, progress, bytesProgress});
        waitingUpdates_.push_back(id);
        // The identifier is already in waitingUpdates_ and updateCalls_ before this wait. The wait
        // returns false only when stop is requested before a script exists. An already scripted,
        // non-held update is erased before the lock drops, so it never appears pending.
        const bool scripted = changed_.wait(lock, stop, [&] { return updateScripts_.contains(id); });
        if (!scripted) {
            waitingUpdates_.erase(std::find(waitingUpdates_.begin(), waitingUpdates_.end(), id));
            throw platform::Cancelled();
        }
        // The script is copied, so a later setUpdateScript for the same identifier does not change
        // this run.
        script = updateScripts_[id];
        if (!script.hold)
            waitingUpdates_.erase(std::find(waitingUpdates_.begin(), waitingUpdates_.end(), id));
    }
    // Reports run outside the lock, so the callbacks may call back into the engine without
    // deadlocking.
    for (const auto& report : script.reports) {
        if (report.phase && progress) progress(*report.phase);
        if (report.bytes && bytesProgress) bytesProgress(report.bytes->first, report.bytes->second);
    }
    if (script.hold) {
        std::unique_lock lock(mutex_);
        // `releases_` counts releases per identifier and each held update consumes one. Two
        // release() calls made before any hold let the next two held updates pass at once.
        const bool released = changed_.wait(lock, stop, [&] { return releases_[id] > 0; });
        // The entry is removed whether the update was released or stopped.
        waitingUpdates_.erase(std::find(waitingUpdates_.begin(), waitingUpdates_.end(), id));
        if (!released) throw platform::Cancelled();
        --releases_[id];
    }
    // A scripted error is thrown only after the reports and any hold, so a held failing update
    // still reports first.
    if (script.error) std::rethrow_exception(script.error);
    return pelkit::InstallResult(true, script.message, std::nullopt, std::nullopt);
}

// Without a given journal, the first call creates one. The lock keeps two threads from both
// creating it.
pelkit::Journal& FakeEngine::journal() {
    std::lock_guard lock(mutex_);
    if (journal_) return *journal_;
    if (!ownJournal_) ownJournal_ = std::make_unique<pelkit::Journal>();
    return *ownJournal_;
}

pelapp::EngineApi& FakeEngineFactory::make() {
    // Failing calls are counted too.
    ++makes_;
    if (failure_) std::rethrow_exception(failure_);
    return engine_;
}

} // namespace pelapptest
