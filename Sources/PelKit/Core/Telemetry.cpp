/*
 * Keeps the process's one telemetry sink behind a mutex and routes error reports and breadcrumbs
 * to it. impl() copies the shared_ptr under the lock, so a caller goes on using the sink it got
 * even if setImpl swaps in another meanwhile; the old sink lives until its last holder lets go.
 */
#include "PelKit/Core/Telemetry.hpp"

#include <mutex>

namespace pelkit {
namespace {

struct Holder {
    std::mutex mutex;
    std::shared_ptr<TelemetrySink> sink = std::make_shared<NoopTelemetry>();
};

Holder& holder() {
    static auto* h = new Holder(); // never destroyed: reporters may run at exit
    return *h;
}

} // namespace

std::shared_ptr<TelemetrySink> Telemetry::impl() {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    return h.sink;
}

void Telemetry::setImpl(std::shared_ptr<TelemetrySink> sink) {
    // A null sink falls back to NoopTelemetry, so impl() never hands out null and callers need no
    // check.
    if (!sink) sink = std::make_shared<NoopTelemetry>();
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    h.sink = std::move(sink);
}

void Telemetry::captureError(const PelError& error, const Tags& extra) {
    Tags tags = extra;
    tags["code"] = std::string(rawValue(error.code()));
    tags["class"] = std::string(rawValue(klass(error.code())));
    if (error.source()) tags["source"] = std::string(rawValue(*error.source()));
    if (error.bundleID()) tags["bundleID"] = *error.bundleID();
    impl()->captureError(error, tags);
}

void Telemetry::breadcrumb(const std::string& category, const std::string& message, const Json& data) {
    impl()->breadcrumb(category, message, data);
}

} // namespace pelkit
