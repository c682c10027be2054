/*
 * Answers update lookups from a cask catalogue held in memory behind a shared pointer. The
 * catalogue comes from the cache file while that file is younger than cacheTTL; otherwise it is
 * fetched over HTTP and the response is written back to the cache. `latest` calls `ensureLoaded`
 * first, while `token` and the counters read only whatever catalogue is current, possibly none.
 * `stateLock_` briefly guards the catalogue pointer and its timestamps, and `loadLock_` lets only
 * one call reload at a time. Once a catalogue exists, a failed reload keeps it, is sent to the
 * journal, and is not retried for `reloadSpacing`.
 */
#include "PelKit/UpdateSources/HomebrewCask.hpp"

#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/Journal.hpp"
#include "PelKit/Net/HTTP.hpp"
#include "Platform/Errors.hpp"
#include "Platform/Files.hpp"
#include "Platform/StatTime.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <utility>

namespace pelkit {

namespace fs = std::filesystem;

// The variation key is built from the given system version's major number, or the running system's
// when none is given, and is empty when that release has no codename.
HomebrewCaskSource::HomebrewCaskSource(HTTP& http, Journal* journal, HomebrewCaskOptions options)
    : http_(http), journal_(journal), clock_(options.clock ? *options.clock : platform::systemClock()),
      baseURL_(std::move(options.baseURL)),
      variationKey_(pelkit::variationKey(
          options.systemVersion.value_or(platform::runningSystemVersion()).major, options.architecture)) {
    // A base address given with or without trailing slashes ends up the same.
    while (!baseURL_.empty() && baseURL_.back() == '/')
        baseURL_.pop_back();
}

std::shared_ptr<const HomebrewCatalogue> HomebrewCaskSource::current() const {
    std::lock_guard lock(stateLock_);
    // Callers hold their own reference, so a catalogue stays alive while it is read even if a
    // reload replaces `catalogue_`.
    return catalogue_;
}

bool HomebrewCaskSource::isFresh(const fs::path& file) const {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    // The stat modification time, in seconds plus nanoseconds, is turned into the clock's time
    // point so it can be compared with `clock_.now()`.
    auto modified = platform::TimePoint{std::chrono::duration_cast<platform::TimePoint::duration>(
        std::chrono::seconds{platform::modificationTime(st).tv_sec} +
        std::chrono::nanoseconds{platform::modificationTime(st).tv_nsec})};
    // A modification time in the future gives a negative age, which counts as fresh.
    return clock_.now() - modified < cacheTTL;
}

HomebrewCatalogue HomebrewCaskSource::fetch(const fs::path& cacheFile) {
    const std::string text = feedURL();
    auto url = Url::parse(text);
    if (!url) {
        throw PelError(ErrorCode::INT_UNEXPECTED, "cask catalogue address unusable: " + text)
            .fromSource(AppSource::homebrew);
    }
    HTTPResponse response = http_.get(*url);
    // Anything but a catalogue leaves casks.json as it was: an error page written there would
    // count as fresh and fail every load for six hours.
    if (response.status == 404) {
        throw PelError(ErrorCode::SRC_FEED_404, "cask catalogue 404 " + text).fromSource(AppSource::homebrew);
    }
    if (response.status != 200) {
        throw PelError(ErrorCode::SRC_FEED_MALFORMED,
                       fmt::format("cask catalogue answered {} {}", response.status, text))
            .fromSource(AppSource::homebrew);
    }
    // Decoding comes before the write, so a response that is not a catalogue throws and never
    // reaches the cache file.
    HomebrewCatalogue catalogue = HomebrewCatalogue::decode(response.data, variationKey_);
    platform::atomicWrite(cacheFile, response.data, 0600);
    return catalogue;
}

std::shared_ptr<const HomebrewCatalogue> HomebrewCaskSource::load() {
    PelPaths::ensureDirs();
    const fs::path cacheFile = PelPaths::caskCacheFile().filePath();

    std::optional<HomebrewCatalogue> catalogue;
    // A stale or missing cache file goes straight to `fetch`.
    if (isFresh(cacheFile)) {
        // A cache file that cannot be read or decoded is fetched again rather than trusted for
        // the rest of its six hours.
        try {
            std::string bytes = HomebrewCatalogue::readFile(cacheFile);
            catalogue = HomebrewCatalogue::decode(bytes, variationKey_);
        } catch (const std::exception&) {
            catalogue.reset();
        }
    }
    if (!catalogue) catalogue = fetch(cacheFile);
    return std::make_shared<const HomebrewCatalogue>(std::move(*catalogue));
}

void HomebrewCaskSource::reloadFailed(std::string_view code, const std::string& message) {
    {
        std::lock_guard lock(stateLock_);
        reloadFailedAt_ = clock_.now();
    }
    if (journal_) {
        journal_->emit("source_failed", Json{{"source", rawValue(AppSource::homebrew)},
                                             {"code", code},
                                             {"message", "cask catalogue reload failed: " + message}});
    }
}

void HomebrewCaskSource::ensureLoaded() {
    std::unique_lock loading(loadLock_, std::defer_lock);
    bool haveCatalogue = false;
    // Up to date means loaded within `cacheTTL`, or a reload failed within `reloadSpacing`. The
    // second case stops every call from retrying a failing feed. It also records whether any
    // catalogue exists.
    auto upToDate = [&] {
        std::lock_guard lock(stateLock_);
        haveCatalogue = catalogue_ != nullptr;
        if (!catalogue_) return false;
        const auto now = clock_.now();
        if (now - loadedAt_ < cacheTTL) return true;
        return reloadFailedAt_ && now - *reloadFailedAt_ < reloadSpacing;
    };
    if (upToDate()) return;
    // While one call reloads, the others answer from the catalogue they have.
    if (haveCatalogue) {
        if (!loading.try_lock()) return;
    } else {
        // With no catalogue yet there is nothing to answer from, so the first load blocks every
        // caller until it ends.
        loading.lock();
    }
    // Checked again under the lock, because the call that held it may have just loaded.
    if (upToDate()) return;

    std::shared_ptr<const HomebrewCatalogue> loaded;
    try {
        loaded = load();
    } catch (const platform::Cancelled&) {
        // Cancellation always reaches the caller, even when a catalogue could still answer.
        throw;
    } catch (const PelError& e) {
        // Without a catalogue the error goes to the caller; with one, the old catalogue stays in
        // use.
        if (!haveCatalogue) throw;
        reloadFailed(rawValue(e.code()), e.message());
        return;
    } catch (const std::exception& e) {
        if (!haveCatalogue) throw;
        reloadFailed(rawValue(ErrorCode::INT_UNEXPECTED), e.what());
        return;
    }
    {
        std::lock_guard lock(stateLock_);
        catalogue_ = loaded;
        // The TTL counts from the end of this load, and an earlier failure no longer spaces
        // retries.
        loadedAt_ = clock_.now();
        reloadFailedAt_.reset();
    }

    // Nothing reads token-map.json back; it is there for people looking into the cache. It is
    // written only when its content changed, sparing a synced write at every reload.
    try {
        const fs::path tokenMapFile = PelPaths::tokenMapFile().filePath();
        std::string encoded = loaded->encodeTokenMap();
        std::error_code ec;
        bool same = false;
        // Comparing sizes first skips reading the old file whenever the lengths differ.
        if (fs::is_regular_file(tokenMapFile, ec) && fs::file_size(tokenMapFile, ec) == encoded.size() &&
            !ec) {
            try {
                same = platform::readFile(tokenMapFile) == encoded;
            } catch (const std::exception&) {
                same = false;
            }
        }
        if (!same) platform::atomicWrite(tokenMapFile, encoded, 0600);
    } catch (const std::exception&) {
        // Nothing reads the file back, so a failed write costs nothing but a stale copy.
    }
}

std::optional<std::string> HomebrewCaskSource::token(const InstalledApp& app,
                                                     const std::optional<OverrideEntry>& override) const {
    // This does not load anything, so before the first load only an override's token can answer.
    auto catalogue = current();
    return caskToken(catalogue.get(), app, override);
}

std::optional<RemoteVersion> HomebrewCaskSource::latest(const InstalledApp& app,
                                                        const std::optional<OverrideEntry>& overrides) {
    ensureLoaded();
    // Once `ensureLoaded` returns without throwing, a catalogue is present. `release` may still
    // throw when the cask has no version.
    auto catalogue = current();
    auto token = caskToken(catalogue.get(), app, overrides);
    if (!token) return std::nullopt;
    return catalogue->release(*token);
}

std::size_t HomebrewCaskSource::totalMapped() const {
    auto catalogue = current();
    // Zero before the first successful load.
    return catalogue ? catalogue->tokenMap.size() : 0;
}

std::size_t HomebrewCaskSource::totalCasks() const {
    auto catalogue = current();
    return catalogue ? catalogue->casks.size() : 0;
}

} // namespace pelkit
