/*
 * Builds the application list: a table view over ApplicationTableModel, drawn by
 * ApplicationTableCells, with an empty-state box and a status footer stacked beneath it. Data
 * flows from AppModel to the view. ModelRelay's change groups and WindowState changes call
 * refresh, which rebuilds the rows, shows the model's selection, runs the checking spinner, refits
 * the columns and rewrites the footer. User input flows back into the model: selection changes,
 * cell controls, context-menu actions and "Show all apps". The syncing_ and fitting_ flags mark
 * changes made by code, so the signals those changes emit are not mistaken for the user's own
 * selection or column drags.
 */
#include "PelApp/Views/ApplicationTable.hpp"

#include "PelApp/Model/AppModel.hpp"
#include "PelApp/Model/ModelRelay.hpp"
#include "PelApp/Views/ApplicationTableCells.hpp"
#include "PelApp/Views/ApplicationTableColumns.hpp"
#include "PelApp/Views/ApplicationTableModel.hpp"
#include "PelApp/Views/QtClipboard.hpp"
#include "PelApp/Views/StripKit.hpp"
#include "PelApp/Views/UiKit.hpp"
#include "PelApp/Views/WindowState.hpp"

#include <QAbstractButton>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <vector>

namespace pelapp {

namespace {

using Column = ApplicationTableModel::Column;

// The change groups that affect the rows; a refresh carrying only other groups rewrites just the
// footer.
constexpr unsigned kTableGroups =
    static_cast<unsigned>(ModelChange::rows | ModelChange::filters | ModelChange::selection |
                          ModelChange::run | ModelChange::running);
// About twelve spinner frames per second (1000 / 83 ≈ 12).
constexpr int kSpinnerIntervalMs = 83;
constexpr int kEmptyStateMargin = 24;
constexpr int kEmptyStateSpacing = 6;
constexpr int kFooterSideMargin = 12;
constexpr int kFooterEndMargin = 6; // above and below

// A function-local static, created on first use and shared by every table that does not get its
// own clipboard through setClipboard.
Clipboard& applicationClipboard() {
    static QtClipboard clipboard;
    return clipboard;
}

// A right click opens the context menu without changing the selection.
class RowTableView final : public QTableView {
public:
    using QTableView::QTableView;
    // Called when the viewport's size changes (a window resize, a scroll bar coming or going).
    std::function<void()> onViewportResize;

protected:
    // The base class handles the resize first, so the viewport already has its new width when the
    // callback refits the columns.
    bool viewportEvent(QEvent* event) override {
        const bool handled = QTableView::viewportEvent(event);
        if (event->type() == QEvent::Resize && onViewportResize) onViewportResize();
        return handled;
    }
    // Returning NoUpdate on a right-button press keeps a multi-row selection intact, so
    // contextMenuIDs can offer the menu for all the selected rows.
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event) const override {
        if (event && event->type() == QEvent::MouseButtonPress &&
            static_cast<const QMouseEvent*>(event)->button() == Qt::RightButton)
            return QItemSelectionModel::NoUpdate;
        return QTableView::selectionCommand(index, event);
    }
};

// The view of the rows: whole rows selected, nothing edited in place, no vertical header.
RowTableView* makeView(ApplicationTableModel* rows, ApplicationTableCells* cells, QWidget* parent) {
    auto* view = new RowTableView(parent);
    view->setObjectName("applicationTableView");
    view->setAccessibleName(ui::localized("Applications"));
    view->setModel(rows);
    view->setItemDelegate(cells);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setSortingEnabled(false);
    view->setShowGrid(false);
    view->setAlternatingRowColors(true);
    view->setWordWrap(false);
    view->setFrameShape(QFrame::NoFrame);
    view->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    view->setCornerButtonEnabled(false);
    // Named like every other control (the vertical header it serves is hidden).
    for (auto* corner : view->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly)) {
        if (corner->objectName().isEmpty()) corner->setObjectName("tableCornerButton");
    }
    view->verticalHeader()->hide();
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Every row gets the same fixed height that the cell delegate draws for.
    view->verticalHeader()->setDefaultSectionSize(ApplicationTableCells::rowHeight());
    return view;
}

// The columns' header: not sorting, not moving. The layout sets every width (fitColumns); the user
// may drag the columns after Name.
void setUpHeader(QHeaderView* header) {
    header->setSectionsClickable(false);
    header->setSectionsMovable(false);
    header->setSortIndicatorShown(false);
    // The floor is at most 24 and never above the glyph column's minimum, so the header never
    // forces the narrowest column wider than its own minimum.
    header->setMinimumSectionSize(std::min(columns::kWidths[Column::glyphColumn].minimum, 24));
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setStretchLastSection(false);
    for (int c = 0; c < Column::columnTotal; ++c) {
        // Fixed columns and Name get Fixed resize mode; Name's width always comes from fitColumns,
        // based on the widest shown name.
        const bool userSized = !columns::kWidths[c].fixed && c != Column::nameColumn;
        header->setSectionResizeMode(c, userSized ? QHeaderView::Interactive : QHeaderView::Fixed);
    }
}

// What shows instead of the rows when none is shown: a message and, for some filters, a way back
// to all applications.
struct EmptyState {
    QWidget* box;
    QLabel* message;
    QPushButton* showAll;
};

EmptyState makeEmptyState(QWidget* parent) {
    auto* box = new QWidget(parent);
    box->setObjectName("emptyState");
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(kEmptyStateMargin, kEmptyStateMargin, kEmptyStateMargin, kEmptyStateMargin);
    layout->setSpacing(kEmptyStateSpacing);
    QLabel* message = ui::plainLabel({}, box);
    message->setObjectName("emptyStateMessage");
    message->setAlignment(Qt::AlignCenter);
    message->setWordWrap(true);
    ui::styleLabel(message, ui::TextStyle::body, ui::SystemColor::secondary);
    QPushButton* showAll = ui::borderlessButton("Show all apps", "showAllAppsButton", box);
    ui::setButtonTextColor(showAll, ui::systemColor(ui::SystemColor::blue));
    layout->addWidget(message);
    layout->addWidget(showAll, 0, Qt::AlignHCenter);
    return EmptyState{box, message, showAll};
}

// The status footer: the counts on the left, the last scan and the status text on the right.
struct Footer {
    QWidget* box;
    QLabel* counts;
    QLabel* lastScan;
    QLabel* status;
};

Footer makeFooter(QWidget* parent) {
    auto* box = new QWidget(parent);
    box->setObjectName("statusFooter");
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(kFooterSideMargin, kFooterEndMargin, kFooterSideMargin, kFooterEndMargin);
    QLabel* counts = ui::plainLabel({}, box);
    counts->setObjectName("footerCounts");
    QLabel* lastScan = ui::plainLabel({}, box);
    lastScan->setObjectName("lastScanLabel");
    ui::styleLabel(lastScan, ui::TextStyle::caption, ui::SystemColor::secondary);
    QLabel* status = ui::plainLabel({}, box);
    status->setObjectName("statusLabel");
    ui::styleLabel(status, ui::TextStyle::caption, ui::SystemColor::secondary);
    layout->addWidget(counts);
    layout->addStretch(1);
    layout->addWidget(lastScan);
    layout->addWidget(status);
    return Footer{box, counts, lastScan, status};
}

// The view takes all the height the others leave.
void stack(QWidget* table, QWidget* view, QWidget* emptyState, QWidget* divider, QWidget* footer) {
    auto* layout = new QVBoxLayout(table);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The stretch factor of 1 gives all remaining height to the view; the empty state, divider and
    // footer keep their preferred heights.
    layout->addWidget(view, 1);
    layout->addWidget(emptyState);
    layout->addWidget(divider);
    layout->addWidget(footer);
}

} // namespace

ApplicationTable::ApplicationTable(AppModel& model, WindowState& state, QWidget* parent)
    : QWidget(parent), model_(model), state_(state), clipboard_(&applicationClipboard()) {
    setObjectName("applicationTable");

    // Order matters: the cells delegate needs the row model, the view needs both, and the header
    // setup and drag tracking need the view.
    rows_ = new ApplicationTableModel(this);
    rows_->setObjectName("applicationTableModel");
    cells_ = new ApplicationTableCells(*rows_, this);
    RowTableView* view = makeView(rows_, cells_, this);
    view_ = view;
    setUpHeader(view_->horizontalHeader());
    keepDraggedWidths();
    view->onViewportResize = [this] { fitColumns(); };

    const EmptyState empty = makeEmptyState(this);
    emptyState_ = empty.box;
    emptyMessage_ = empty.message;
    showAll_ = empty.showAll;
    QFrame* divider = ui::divider(this, "footerDivider");
    const Footer footer = makeFooter(this);
    counts_ = footer.counts;
    lastScan_ = footer.lastScan;
    status_ = footer.status;
    stack(this, view_, emptyState_, divider, footer.box);

    // The timer is only configured here; updateSpinner starts it once a row is checking.
    spinner_ = new QTimer(this);
    spinner_->setObjectName("spinnerTimer");
    spinner_->setInterval(kSpinnerIntervalMs);
    connectControls();
    // Zero means every group, so the rows, the selection, the columns and the footer are all
    // filled before the first show.
    refresh(0);
}

void ApplicationTable::keepDraggedWidths() {
    connect(view_->horizontalHeader(), &QHeaderView::sectionResized, this, [this](int c, int, int size) {
        // Ignored cases: resizes made by fitColumns itself, out-of-range sections, and Name, whose
        // width fitColumns always computes.
        if (fitting_ || c < 0 || c >= Column::columnTotal || c == Column::nameColumn) return;
        // The user dragged this column's edge: it keeps that width, never below its minimum.
        keptWidths_[c] = std::max(size, columns::kWidths[c].minimum);
        // The refit lets the other columns, above all Name, adapt to the newly kept width.
        fitColumns();
    });
}

void ApplicationTable::connectControls() {
    // Each tick advances the spinner frame and repaints only the strip of the latest column rather
    // than the whole viewport.
    connect(spinner_, &QTimer::timeout, this, [this] {
        cells_->advanceSpinner();
        const int x = view_->columnViewportPosition(Column::latestColumn);
        view_->viewport()->update(
            QRect(x, 0, view_->columnWidth(Column::latestColumn), view_->viewport()->height()));
    });

    // Every selection change reaches takeSelection, which ignores those caused by showSelection or
    // by rebuilding the rows.
    connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &ApplicationTable::takeSelection);
    connect(cells_, &ApplicationTableCells::activated, this, &ApplicationTable::activate);
    connect(view_, &QWidget::customContextMenuRequested, this, &ApplicationTable::showContextMenu);
    connect(showAll_, &QPushButton::clicked, this, [this] { model_.setFilter(Filter::all); });

    // The relay is parented to the table, so its connection ends when the table is destroyed.
    auto* relay = new ModelRelay(model_, this);
    connect(relay, &ModelRelay::refresh, this, &ApplicationTable::refresh);
    // A window-state change, such as the dry-run setting, triggers a full refresh.
    connect(&state_, &WindowState::changed, this, [this] { refresh(0); });
}

ApplicationTable::~ApplicationTable() = default;

void ApplicationTable::refresh(unsigned groups) {
    // For example, refresh(ModelChange::run) rebuilds the rows, while a group outside kTableGroups
    // only rewrites the footer.
    if (groups == 0 || (groups & kTableGroups) != 0) {
        // While the rows are rebuilt, the view may drop or move selected rows; syncing_ keeps
        // those signals from overwriting the model's selection.
        syncing_ = true;
        rows_->refresh(model_);
        syncing_ = false;
        // The selection is shown after the rows are rebuilt because row numbers may have changed;
        // the columns are fitted afterwards because Name's width depends on the shown names.
        showSelection();
        updateSpinner();
        fitColumns();
    }
    refreshFooter();
}

void ApplicationTable::fitColumns() {
    QHeaderView* header = view_->horizontalHeader();
    // Name must fit both its header text and the widest name among the rows now shown.
    int nameText = header->sectionSizeHint(Column::nameColumn);
    for (int r = 0; r < rows_->rowCount(); ++r)
        nameText = std::max(nameText, ApplicationTableCells::nameWidth(rows_->rowAt(r).row));
    const columns::Widths widths = columns::fit(view_->viewport()->width(), nameText, keptWidths_);
    fitting_ = true;
    for (int c = 0; c < Column::columnTotal; ++c) {
        // Only sections whose width actually changes are resized, which avoids extra
        // sectionResized signals and repaints.
        if (header->sectionSize(c) != widths[c]) header->resizeSection(c, widths[c]);
    }
    fitting_ = false;
}

void ApplicationTable::refreshFooter() {
    const RowCounts counts = model_.counts();
    const int shown = rows_->rowCount();
    counts_->setText(ui::qs(footerCountsText(shown, counts.outdated, counts.total)));
    lastScan_->setVisible(model_.lastScanDate.has_value());
    if (model_.lastScanDate)
        lastScan_->setText(ui::qs(lastScanText(*model_.lastScanDate, model_.clock().now())));
    status_->setText(ui::qs(model_.statusMessage));

    // The empty state stays hidden while the model is busy, so it does not appear in the middle of
    // a scan.
    emptyState_->setVisible(shown == 0 && !model_.busy);
    emptyMessage_->setText(ui::qs(emptyStateMessage(model_.filter)));
    // The "Show all apps" button appears only for filters that emptyStateOffersShowAll accepts.
    showAll_->setVisible(emptyStateOffersShowAll(model_.filter));
}

void ApplicationTable::showSelection() {
    // Selected IDs that have no shown row under the current filter are skipped, yet they remain
    // selected in the model.
    std::vector<int> wanted;
    for (const auto& id : model_.selectionIDs) {
        if (int r = rows_->rowOf(id); r >= 0) wanted.push_back(r);
    }
    std::sort(wanted.begin(), wanted.end());
    std::vector<int> shown;
    for (const QModelIndex& index : view_->selectionModel()->selectedRows())
        shown.push_back(index.row());
    std::sort(shown.begin(), shown.end());
    // When the sorted row lists already match, nothing is selected again and no selection signal
    // is emitted.
    if (wanted == shown) return;

    QItemSelection selection;
    // Consecutive rows are merged into one range: wanted {2,3,4,7} gives the ranges 2–4 and 7–7,
    // each covering every column.
    for (std::size_t i = 0; i < wanted.size();) {
        std::size_t end = i + 1;
        while (end < wanted.size() && wanted[end] == wanted[end - 1] + 1)
            ++end;
        selection.select(rows_->index(wanted[i], 0), rows_->index(wanted[end - 1], Column::columnTotal - 1));
        i = end;
    }
    // syncing_ keeps takeSelection from writing this same selection back to the model.
    syncing_ = true;
    view_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    syncing_ = false;
}

void ApplicationTable::takeSelection() {
    if (syncing_) return;
    // The rows are turned into IDs, and the model is updated only when the set differs, which
    // avoids a model change and another refresh round.
    std::set<std::string> ids;
    for (const QModelIndex& index : view_->selectionModel()->selectedRows())
        ids.insert(rows_->rowAt(index.row()).row.id);
    if (ids != model_.selectionIDs) model_.setSelectionIDs(std::move(ids));
}

void ApplicationTable::activate(const QString& qid, CellControl control) {
    const std::string id = qid.toStdString();
    // The model's row when it still has one; else the row as last shown.
    AppRow row;
    // A row dropped from the model but still shown is handled from its last shown copy; an ID
    // found in neither place is ignored.
    if (const AppRow* current = model_.findRow(id))
        row = *current;
    else if (int r = rows_->rowOf(id); r >= 0)
        row = rows_->rowAt(r).row;
    else
        return;

    switch (control) {
    case CellControl::checkBox:
        model_.toggleCheck(id);
        break;
    case CellControl::probe:
        // Probe and rescan run as tasks on the model's executor; the other controls call the model
        // directly.
        MainTask::start(model_.executor(), model_.probeSize(id));
        break;
    case CellControl::cancel:
        model_.cancelOne(id);
        break;
    case CellControl::update:
        // Whether the update is a dry run is read from the window state each time it is triggered.
        model_.updateOne(row, state_.dryRun());
        break;
    case CellControl::rescan:
        MainTask::start(model_.executor(), model_.rescanOne(id));
        break;
    case CellControl::ignore:
        model_.ignore(row, std::string(kReasonIgnoredFromTable));
        break;
    case CellControl::runningDot:
        break;
    }
}

std::set<std::string> ApplicationTable::contextMenuIDs(const QPoint& viewportPos) const {
    const QModelIndex index = view_->indexAt(viewportPos);
    if (!index.isValid()) return {};
    const std::string& id = rows_->rowAt(index.row()).row.id;
    // A right click on a selected row targets the model's whole selection, including any selected
    // rows the current filter hides.
    if (model_.selectionIDs.contains(id)) return model_.selectionIDs;
    return {id};
}

bool ApplicationTable::fillContextMenu(QMenu& menu, const std::set<std::string>& ids) {
    const ContextMenuContent content = contextMenuFor(model_, ids);
    // Without a representative row there is no menu, and showContextMenu then does not open it.
    if (!content.row) return false;
    // The row is copied into the actions' closures, so they still have a row even if the model
    // changes before the user chooses an entry.
    const AppRow row = *content.row;
    for (const MenuEntry& entry : content.entries) {
        using Kind = MenuEntry::Kind;
        if (entry.kind == Kind::divider) {
            menu.addSeparator()->setObjectName("contextMenuDivider");
            continue;
        }
        QAction* action = menu.addAction(ui::mnemonicSafe(ui::qs(entry.text)));
        action->setEnabled(entry.enabled);
        switch (entry.kind) {
        case Kind::update:
            action->setObjectName("updateRowAction");
            connect(action, &QAction::triggered, this, [this, row] {
                // At trigger time the model's current row is preferred, with the captured copy
                // used when the model no longer has it.
                const AppRow* current = model_.findRow(row.id);
                model_.updateOne(current ? *current : row, state_.dryRun());
            });
            break;
        case Kind::rescan:
            action->setObjectName("rescanRowAction");
            connect(action, &QAction::triggered, this,
                    [this, id = row.id] { MainTask::start(model_.executor(), model_.rescanOne(id)); });
            break;
        case Kind::ignore:
            action->setObjectName("ignoreRowAction");
            connect(action, &QAction::triggered, this,
                    [this, row] { model_.ignore(row, std::string(kReasonIgnoredFromTable)); });
            break;
        case Kind::copyBundleID:
            action->setObjectName("copyBundleIDAction");
            connect(action, &QAction::triggered, this,
                    [this, bundleID = row.app.bundleID] { clipboard_->setString(bundleID); });
            break;
        case Kind::divider:
            break;
        }
    }
    // The caller opens the menu only when this returns true.
    return !menu.isEmpty();
}

void ApplicationTable::showContextMenu(const QPoint& pos) {
    QMenu menu(this);
    menu.setObjectName("applicationTableMenu");
    // The position is in viewport coordinates, the same ones contextMenuIDs uses, and it is mapped
    // to the screen only to place the menu; exec blocks until the menu closes.
    if (fillContextMenu(menu, contextMenuIDs(pos))) menu.exec(view_->viewport()->mapToGlobal(pos));
}

void ApplicationTable::updateSpinner() {
    // The timer is started or stopped only on a change of state, so a running spinner is not
    // restarted on each refresh.
    if (rows_->anyChecking() && !spinner_->isActive())
        spinner_->start();
    else if (!rows_->anyChecking() && spinner_->isActive())
        spinner_->stop();
}

} // namespace pelapp
