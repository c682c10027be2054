/*
 * Forwards each EngineApi call unchanged to the core engine, and builds that engine once on the
 * first successful make. make prepares the directories, loads the overrides and creates a journal.
 * It then builds the engine through the builder and wraps it in a CoreEngine. Finally it hands all
 * four objects to a process-wide list. Neither that list nor its mutex is ever destroyed, so
 * references handed out stay valid through static destruction.
 */
#include "PelApp/Model/EngineApi.hpp"

#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/Journal.hpp"

#include <mutex>
#include <vector>

namespace pelapp {

pelkit::ScanResult CoreEngine::scan() {
    return engine_.scan();
}

pelkit::ResolvedApp CoreEngine::check(const pelkit::InstalledApp& app, bool useCache) {
    return engine_.check(app, useCache);
}

pelkit::InstallResult CoreEngine::update(const pelkit::InstalledApp& app, const pelkit::RemoteVersion& remote,
                                         const pelkit::EngineOptions& opts,
                                         const pelkit::Engine::UpdateProgress& progress,
                                         const pelkit::Engine::BytesProgress& bytesProgress,
                                         std::stop_token stop) {
    // The stop token is taken by value, so it is moved on.
    return engine_.update(app, remote, opts, progress, bytesProgress, std::move(stop));
}

pelkit::Overrides& CoreEngine::overrides() {
    return engine_.overrides;
}

pelkit::Journal& CoreEngine::journal() {
    return engine_.journal;
}

namespace {

// Everything a factory made, reachable until the process ends and never destroyed.
struct Kept {
    std::shared_ptr<pelkit::Overrides> overrides;
    std::unique_ptr<pelkit::Journal> journal;
    std::unique_ptr<pelkit::Engine> engine;
    std::unique_ptr<CoreEngine> api;
};

std::vector<Kept*>& keptForever() {
    // The vector is allocated with `new` and never deleted, so it outlives static destructors at
    // process exit.
    static auto* kept = new std::vector<Kept*>();
    return *kept;
}

std::mutex& keptLock() {
    static auto* lock = new std::mutex();
    return *lock;
}

} // namespace

CoreEngineFactory::CoreEngineFactory(Builder build) : build_(std::move(build)) {
    // An empty builder is replaced by the default, which builds Engine directly over the overrides
    // and the journal.
    if (!build_) {
        build_ = [](pelkit::Overrides& overrides, pelkit::Journal& journal) {
            return std::make_unique<pelkit::Engine>(overrides, journal);
        };
    }
}

EngineApi& CoreEngineFactory::make() {
    // After one call succeeds, later calls return the same object without loading anything again.
    if (made_) return *made_;
    pelkit::PelPaths::ensureDirs();
    // Everything stays owned by this unique_ptr until the end. If loading or building throws,
    // whatever was made so far is freed and made_ stays null, so the next call starts over.
    auto kept = std::make_unique<Kept>();
    kept->overrides = pelkit::Overrides::load(pelkit::PelPaths::overridesFile());
    kept->journal = std::make_unique<pelkit::Journal>();
    kept->engine = build_(*kept->overrides, *kept->journal);
    kept->api = std::make_unique<CoreEngine>(*kept->engine);
    made_ = kept->api.get();
    std::lock_guard lock(keptLock());
    // Ownership is released only after every step has succeeded. From here on the list holds the
    // objects and nothing deletes them.
    keptForever().push_back(kept.release());
    return *made_;
}

} // namespace pelapp
