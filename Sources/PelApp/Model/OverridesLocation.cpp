/*
 * Reports the overrides file the running engine loaded. It falls back to the default path when no
 * engine has been made or when the loaded overrides have no address.
 */
#include "PelApp/Model/OverridesLocation.hpp"

#include "PelApp/Model/AppModel.hpp"
#include "PelKit/Core/Config.hpp"

namespace pelapp {

platform::Url overridesFileInUse(const AppModel& model) {
    if (EngineApi* engine = model.engineApi()) {
        if (const auto& url = engine->overrides().url()) return *url;
    }
    return pelkit::PelPaths::overridesFile();
}

} // namespace pelapp
