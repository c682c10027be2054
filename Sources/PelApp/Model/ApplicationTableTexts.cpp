/*
 * Derives the application table's texts, cell kinds, buttons and context-menu entries from a table
 * row or from the model, and creates no widgets. drawsAlike decides whether two table rows would
 * draw the same, using only the fields that feed a cell. sizeCell makes a three-way choice that
 * sizeCellText turns into text. The inspector also uses sourceLabel. contextMenuFor looks up the
 * selected row in the model and builds its entries from the row's outcome and the model's busy
 * state.
 */
#include "PelApp/Model/ApplicationTableTexts.hpp"

#include "PelApp/Model/AppModel.hpp"
#include "PelApp/Model/L10n.hpp"
#include "PelApp/Model/RelativeDateFormatter.hpp"

#include <fmt/format.h>

namespace pelapp {

using pelkit::Outcome;

namespace {

// Two absent remotes match, and an absent remote never matches a present one. Two present remotes
// match only when their version, source and size are all equal; their other fields are not
// compared.
bool sameRemote(const std::optional<pelkit::RemoteVersion>& a,
                const std::optional<pelkit::RemoteVersion>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->version == b->version && a->source == b->source && a->sizeBytes == b->sizeBytes;
}

} // namespace

// A change only in a field this leaves out, such as errorMessage, bucketOverride or the app's
// other fields, compares as alike.
bool drawsAlike(const TableRow& a, const TableRow& b) {
    const AppRow& x = a.row;
    const AppRow& y = b.row;
    return a.checked == b.checked && a.busy == b.busy && a.running == b.running && x.id == y.id &&
           x.outcome == y.outcome && x.checking == y.checking && x.updating == y.updating &&
           x.errorCode == y.errorCode && x.progressText == y.progressText && x.app.name == y.app.name &&
           x.app.bundleID == y.app.bundleID && x.app.shortVersion == y.app.shortVersion &&
           x.app.path == y.app.path && sameRemote(x.remote, y.remote);
}

std::string installedText(const AppRow& row) {
    // A row whose installed short version is unknown shows "?".
    return row.app.shortVersion.value_or("?");
}

std::string latestText(const AppRow& row) {
    return row.remote ? row.remote->version : std::string(kNoValue);
}

// This takes the optional remote so that callers without a row can use it; an absent remote and
// AppSource::none both give kNoValue.
std::string sourceLabel(const std::optional<pelkit::RemoteVersion>& remote) {
    if (!remote) return std::string(kNoValue);
    switch (remote->source) {
    case pelkit::AppSource::homebrew:
        return "Homebrew";
    case pelkit::AppSource::sparkle:
        return "Sparkle";
    case pelkit::AppSource::macAppStore:
        return "App Store";
    case pelkit::AppSource::none:
        break;
    }
    // This is reached for AppSource::none and for any value outside the listed cases.
    return std::string(kNoValue);
}

std::string sourceLabel(const AppRow& row) {
    return sourceLabel(row.remote);
}

std::string sizeText(std::int64_t bytes) {
    // The byte count is divided by 1,048,576 and shown with one decimal, so 1,572,864 bytes gives
    // "1.5 MB".
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1'048'576.0);
}

SizeCell sizeCell(const AppRow& row) {
    // A known size wins whatever the outcome. An outdated row without a size gets a probe cell,
    // and every other row shows nothing.
    if (row.remote && row.remote->sizeBytes) return SizeCell::size;
    if (row.outcome == Outcome::outdated) return SizeCell::probe;
    return SizeCell::none;
}

std::string sizeCellText(const AppRow& row) {
    switch (sizeCell(row)) {
    case SizeCell::size:
        return sizeText(*row.remote->sizeBytes);
    case SizeCell::probe:
        return "?";
    case SizeCell::none:
        break;
    }
    return std::string(kNoValue);
}

// While the row is busy, cancel replaces update, even for an outdated row. Rescan is always
// present but is disabled while the row is checking. Ignore always comes last.
std::vector<CellButton> actionButtons(const TableRow& row) {
    std::vector<CellButton> buttons;
    if (row.busy)
        buttons.push_back({CellControl::cancel});
    else if (row.row.outcome == Outcome::outdated)
        buttons.push_back({CellControl::update});
    buttons.push_back({CellControl::rescan, !row.row.checking});
    buttons.push_back({CellControl::ignore});
    return buttons;
}

// The check box has no help text, and the running dot's text depends on `running`.
std::string helpText(CellControl control, bool running) {
    switch (control) {
    case CellControl::checkBox:
        return {};
    case CellControl::runningDot:
        return L10n::text(running ? "Running (or helpers active)" : "Idle");
    case CellControl::probe:
        return L10n::text("Probe size (HEAD request)");
    case CellControl::cancel:
        return L10n::text("Cancel this update");
    case CellControl::update:
        return L10n::text("Update this app now");
    case CellControl::rescan:
        return L10n::text("Rescan just this app");
    case CellControl::ignore:
        return L10n::text("Ignore this app");
    }
    return {};
}

std::string emptyStateMessage(Filter filter) {
    switch (filter) {
    case Filter::all:
        return "No apps found.";
    case Filter::outdated:
        return "Nothing outdated. All apps up to date or informational.";
    case Filter::idleOutdated:
        return "No idle outdated apps — everything with an update is currently running.";
    case Filter::unsupported:
        return "No unsupported apps in this scan.";
    case Filter::ignored:
        return "No ignored apps yet.";
    }
    return {};
}

// Every filter except `all` narrows the table, so only those filters offer a way back to showing
// all apps.
bool emptyStateOffersShowAll(Filter filter) {
    return filter != Filter::all;
}

std::string footerCountsText(long long shown, long long outdated, long long total) {
    // The hidden count is total minus shown, so 12 shown out of 40 gives 28 hidden.
    return L10n::text("%lld shown · %lld outdated · %lld hidden by filter", {shown, outdated, total - shown});
}

std::string lastScanText(platform::TimePoint lastScan, platform::TimePoint now) {
    return L10n::text("Last scan: ") + RelativeDateFormatter::describe(lastScan, now);
}

ContextMenuContent contextMenuFor(const AppModel& model, const std::set<std::string>& ids) {
    ContextMenuContent content;
    // Only the first identifier in the set's order is used, so with several rows selected the menu
    // is for the smallest id.
    if (ids.empty()) return content;
    const AppRow* row = model.findRow(*ids.begin());
    // An id with no row in the model gives empty content.
    if (!row) return content;
    content.row = *row;
    const std::string& name = row->app.name;
    using Kind = MenuEntry::Kind;
    if (row->outcome == Outcome::outdated)
        content.entries.push_back({Kind::update, L10n::inserting("Update %@", name), !model.isBusy(row->id)});
    content.entries.push_back({Kind::rescan, L10n::inserting("Rescan %@", name)});
    content.entries.push_back({Kind::divider, {}});
    content.entries.push_back({Kind::ignore, L10n::inserting("Ignore %@", name)});
    content.entries.push_back({Kind::copyBundleID, L10n::text("Copy Bundle ID")});
    return content;
}

} // namespace pelapp
