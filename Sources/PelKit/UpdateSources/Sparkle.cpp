/*
 * Finds the newest release an application's appcast offers for the running system and the wanted
 * channel. `latest` picks the feed address and fetches it through the shared HTTP object. It reads
 * the items with `parse`, drops those for another channel or a newer system, and keeps the highest
 * version. A server error or a 404 becomes SRC_FEED_404, and a chosen version below the installed
 * one becomes SRC_FEED_STALE. When no item passes the filters, the answer is nothing.
 */
#include "PelKit/UpdateSources/Sparkle.hpp"

#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/VersionCompare.hpp"
#include "PelKit/Net/HTTP.hpp"
#include "Platform/Unicode.hpp"

namespace pelkit {

SparkleSource::SparkleSource(HTTP& http, platform::SystemVersion system) : http_(http), system_(system) {}

std::optional<RemoteVersion> SparkleSource::latest(const InstalledApp& app,
                                                   const std::optional<OverrideEntry>& overrides) {
    std::optional<Url> feed;
    // An override address that does not parse falls back to the application's own feed instead of
    // failing.
    if (overrides && overrides->sparkleFeedURL) feed = Url::parse(*overrides->sparkleFeedURL);
    if (!feed) feed = app.sparkleFeedURL;
    if (!feed) return std::nullopt;

    HTTPResponse response;
    try {
        response = http_.get(*feed);
    } catch (const PelError& e) {
        // Only a 5xx is recast as an unreachable feed; every other error propagates unchanged.
        if (e.code() == ErrorCode::NET_HTTP_5XX)
            throw PelError(ErrorCode::SRC_FEED_404, "feed unreachable " + feed->text())
                .fromSource(AppSource::sparkle);
        throw;
    }
    if (response.status == 404)
        throw PelError(ErrorCode::SRC_FEED_404, "feed 404 " + feed->text()).fromSource(AppSource::sparkle);

    std::vector<Item> items = parse(response.data, feed);

    const std::string running = system_.text();
    // The comparison ignores case, so an override of "Beta" matches "beta" in the feed. An item
    // with no channel passes whatever channel is wanted.
    const std::string wanted =
        platform::unicode::lowercase(overrides && overrides->channel ? *overrides->channel : "stable");

    const Item* chosen = nullptr;
    for (const auto& item : items) {
        if (item.channel && platform::unicode::lowercase(*item.channel) != wanted) continue;
        // An item needing a newer system is skipped: running "13.0" against a minimum of "14.0"
        // compares ascending.
        if (item.minSystemVersion &&
            VersionCompare::compare(running, *item.minSystemVersion) == ComparisonResult::ascending)
            continue;
        // Linear scan: the ordering is not a strict weak order, and the earliest of equals wins.
        if (!chosen || VersionCompare::compare(chosen->version, item.version) == ComparisonResult::ascending)
            chosen = &item;
    }
    if (!chosen) return std::nullopt;

    // For example, installed "2.1" with chosen "2.0" throws here, while equal versions pass.
    if (app.shortVersion &&
        VersionCompare::compare(chosen->version, *app.shortVersion) == ComparisonResult::ascending) {
        throw PelError(ErrorCode::SRC_FEED_STALE,
                       "feed advertises " + chosen->version + " but installed is " + *app.shortVersion)
            .fromSource(AppSource::sparkle);
    }

    RemoteVersion remote;
    remote.source = AppSource::sparkle;
    remote.sourceToken = feed->text();
    remote.version = chosen->version;
    remote.buildVersion = chosen->build;
    remote.downloadURL = chosen->enclosureURL;
    // A published size below one byte is no size: the download would be refused against it.
    if (chosen->length && *chosen->length >= 1) remote.sizeBytes = chosen->length;
    remote.minSystemVersion = chosen->minSystemVersion;
    return remote;
}

} // namespace pelkit
