/*
 * Sets up a rescan test on a ScanHarness whose engine answers checks of "com.other" at once as up
 * to date at "1.0". One helper builds bundles in the harness's Applications folder. startedWith
 * installs the engine, the rescanned row and "com.other".
 */
#pragma once

#include "PelApp/Model/AppModel.hpp"
#include "PelApp/Support/AppModelTestAccess.hpp"
#include "PelApp/Support/ScanHarness.hpp"
#include "Support/BundleBuilder.hpp"

#include <string>

namespace pelapptest {

// A model with the engine made and two rows: the one rescanned (ticked and selected) and "com.other".
struct RescanScene {
    RescanScene() { h.engine.setCheckReply("com.other", resolution(pelkit::Outcome::upToDate, "1.0")); }
    pelapp::AppModel& model() { return *h.model; }

    std::string bundle(const pelsupport::BundleBuilder& b) {
        return b.build(h.dir / "Applications").string();
    }
    void startedWith(const std::string& id, const std::string& name, const std::string& path) {
        // The harness engine is set on the model directly, as startedWithRows does.
        pelapp::AppModelTestAccess::engine(model()) = &h.engine;
        model().rows.push_back(pelapp::AppRow::scanned(installedApp(id, name, path), {}));
        model().rows.push_back(pelapp::AppRow::scanned(installedApp("com.other", "Other"), {}));
        // Both rows are ticked, but only the rescanned one is selected.
        model().checkedIDs = {id, "com.other"};
        model().selectionIDs = {id};
    }
    ScanHarness h;
};

} // namespace pelapptest
