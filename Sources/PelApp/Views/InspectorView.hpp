#pragma once

#include "PelApp/Model/AppRow.hpp"

#include <string>

class QWidget;

namespace pelapp {

class AppModel;

// What one build of the pane draws besides the row: the window's dry-run switch, and the tool
// lookups made for this build (never cached, so a tool installed meanwhile shows at the next build).
struct InspectorContext {
    bool dryRun = false;
    bool hasBrew = false;
    bool hasMas = false;
    std::string overridesPath;
    bool operator==(const InspectorContext&) const = default;
};

// Builds the pane's content for `row`: header, actions, the section of its outcome and the bundle's
// metadata. Every control calls into `model`; `row` is copied into the actions that need it.
QWidget* buildInspector(AppModel& model, const AppRow& row, const InspectorContext& context, QWidget* parent);

} // namespace pelapp
