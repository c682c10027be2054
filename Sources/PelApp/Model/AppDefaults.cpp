#include "PelApp/Model/AppDefaults.hpp"

#include "PelKit/Core/Config.hpp"
#include "Platform/Files.hpp"

#include <filesystem>

namespace pelapp {

platform::Defaults appDefaults() {
    const std::filesystem::path dir = pelkit::PelPaths::stateDir().filePath();
    try {
        platform::createDirectories(dir, 0700);
    } catch (const std::exception&) {
        // The store still works in memory; its writes are dropped until the folder exists.
    }
    return platform::Defaults::file(dir / "preferences.json");
}

Consent readConsent(const platform::Defaults& defaults) {
    return {defaults.boolean(kTelemetryConsentKey).value_or(true),
            defaults.boolean(kAnalyticsConsentKey).value_or(true)};
}

} // namespace pelapp
