/*
 * A flat table model over a snapshot of AppModel::filtered(), turned into TableRow values that
 * carry checked, busy and running flags. refresh builds the new snapshot and tries moveTo first,
 * which removes and inserts runs of rows when the rows both lists share keep their order. It then
 * signals dataChanged for runs of rows whose drawing differs. If the identifiers repeat or the
 * shared rows are reordered, the whole model is reset instead. indexByID_ maps identifiers to row
 * numbers for rowOf and is rebuilt after every structural change.
 */
#include "PelApp/Views/ApplicationTableModel.hpp"

#include "PelApp/Model/AppModel.hpp"
#include "PelApp/Views/UiKit.hpp"

#include <unordered_set>

namespace pelapp {

namespace {

// The check and glyph columns have empty titles, which headerData turns into blank headers.
constexpr const char* kTitles[ApplicationTableModel::columnTotal] = {
    "", "", "Name", "Installed", "Latest", "Source", "Size", "Status", "Action"};

// Every identifier once; a list with a repeated one cannot be matched row by row.
bool uniqueIDs(const std::vector<TableRow>& rows, std::unordered_set<std::string>& ids) {
    ids.reserve(rows.size());
    for (const auto& r : rows) {
        // insert reports false for an identifier already seen, which ends the check at the first
        // repeat.
        if (!ids.insert(r.row.id).second) return false;
    }
    return true;
}

} // namespace

ApplicationTableModel::ApplicationTableModel(QObject* parent) : QAbstractTableModel(parent) {}

int ApplicationTableModel::rowCount(const QModelIndex& parent) const {
    // A flat table: no index has children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ApplicationTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : columnTotal;
}

QVariant ApplicationTableModel::data(const QModelIndex& index, int role) const {
    // Rejects invalid indexes, indexes from other models and child indexes.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const TableRow& r = rowAt(index.row());
    const AppRow& row = r.row;
    if (role == idRole) return ui::qs(row.id);
    // Only the check column reports a check state.
    if (role == Qt::CheckStateRole && index.column() == checkColumn)
        return r.checked ? Qt::Checked : Qt::Unchecked;
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
    case glyphColumn:
        return ui::qs(row.statusGlyph());
    case nameColumn:
        return ui::qs(row.app.name);
    case installedColumn:
        return ui::qs(installedText(row));
    case latestColumn:
        return ui::qs(latestText(row));
    case sourceColumn:
        return ui::qs(sourceLabel(row));
    case sizeColumn:
        return ui::qs(sizeCellText(row));
    case statusColumn:
        return ui::qs(row.statusLabel());
    default:
        return {};
    }
}

QVariant ApplicationTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columnTotal)
        return {};
    // An empty title gives an empty header without a localisation lookup.
    return kTitles[section][0] ? ui::localized(kTitles[section]) : QString();
}

Qt::ItemFlags ApplicationTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // Cells are never edited: the delegate handles the check box and buttons itself.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

int ApplicationTableModel::rowOf(const std::string& id) const {
    auto it = indexByID_.find(id);
    return it == indexByID_.end() ? -1 : it->second;
}

std::vector<TableRow> ApplicationTableModel::snapshot(const AppModel& model) const {
    std::vector<AppRow> shown = model.filtered();
    std::vector<TableRow> next;
    next.reserve(shown.size());
    for (auto& row : shown) {
        TableRow r;
        // The flags are copied as they are now; they change in the table only on the next refresh.
        r.checked = model.checkedIDs.contains(row.id);
        r.busy = model.isBusy(row);
        r.running = model.isRunning(row.id, row.app.path);
        r.row = std::move(row);
        next.push_back(std::move(r));
    }
    return next;
}

void ApplicationTableModel::refresh(const AppModel& model) {
    std::vector<TableRow> next = snapshot(model);
    // anyChecking_ is recomputed over the whole new list before any diffing.
    anyChecking_ = false;
    for (const auto& r : next)
        anyChecking_ = anyChecking_ || r.row.checking;

    if (!moveTo(next)) {
        beginResetModel();
        rows_ = std::move(next);
        reindex();
        endResetModel();
        return;
    }
    // Same rows in the same order now: repaint the ones that changed, a run at a time.
    const int n = static_cast<int>(rows_.size());
    // Runs of changed rows share one signal. Example: if rows 2 and 3 differ and row 4 does not,
    // one dataChanged covers rows 2 to 3 across every column.
    for (int i = 0; i < n;) {
        if (drawsAlike(rows_[i], next[i])) {
            ++i;
            continue;
        }
        int end = i;
        while (end < n && !drawsAlike(rows_[end], next[end])) {
            // Only differing rows are copied; rows that draw alike keep their old copy.
            rows_[end] = std::move(next[end]);
            ++end;
        }
        Q_EMIT dataChanged(index(i, 0), index(end - 1, columnTotal - 1));
        i = end;
    }
}

bool ApplicationTableModel::moveTo(std::vector<TableRow>& next) {
    std::unordered_set<std::string> oldIDs;
    std::unordered_set<std::string> newIDs;
    // Repeated identifiers cannot be matched row by row, so the caller falls back to a reset.
    if (!uniqueIDs(rows_, oldIDs) || !uniqueIDs(next, newIDs)) return false;

    // The rows both lists hold must keep their order, or the change is no run of removals and insertions.
    std::size_t j = 0;
    for (const auto& r : rows_) {
        if (!newIDs.contains(r.row.id)) continue;
        // Rows that exist only in the new list are skipped. Example: old A B C and new B X A share
        // A and B, but in the reverse order, so the function answers false.
        while (j < next.size() && !oldIDs.contains(next[j].row.id))
            ++j;
        if (j == next.size() || next[j].row.id != r.row.id) return false;
        ++j;
    }

    bool moved = false;
    // Runs are removed from the back, so the indices of rows still ahead stay valid. Example: old
    // A B C D keeping A and D removes rows 1 to 2 in one call.
    for (int end = static_cast<int>(rows_.size()); end > 0;) {
        if (newIDs.contains(rows_[end - 1].row.id)) {
            --end;
            continue;
        }
        int first = end - 1;
        while (first > 0 && !newIDs.contains(rows_[first - 1].row.id))
            --first;
        beginRemoveRows({}, first, end - 1);
        rows_.erase(rows_.begin() + first, rows_.begin() + end);
        endRemoveRows();
        moved = true;
        end = first;
    }
    // Each run is inserted at its index in next. Since the kept rows are already in order before
    // it, rows_ ends with the same identifiers in the same order as next. Example: A D becoming A
    // X Y D inserts rows 1 to 2.
    for (int i = 0; i < static_cast<int>(next.size());) {
        if (oldIDs.contains(next[i].row.id)) {
            ++i;
            continue;
        }
        int end = i;
        while (end < static_cast<int>(next.size()) && !oldIDs.contains(next[end].row.id))
            ++end;
        beginInsertRows({}, i, end - 1);
        rows_.insert(rows_.begin() + i, next.begin() + i, next.begin() + end);
        endInsertRows();
        moved = true;
        i = end;
    }
    // With no removals or insertions, every identifier keeps its index and the map stays valid.
    if (moved) reindex();
    return true;
}

void ApplicationTableModel::reindex() {
    indexByID_.clear();
    indexByID_.reserve(rows_.size());
    // emplace keeps the first index when an identifier repeats, which only a reset list can hold.
    for (int i = 0; i < static_cast<int>(rows_.size()); ++i)
        indexByID_.emplace(rows_[i].row.id, i);
}

} // namespace pelapp
