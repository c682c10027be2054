/*
 * Builds the fixed-size settings panel with four tabs (general, updates, advanced, about) whose
 * controls write straight to the preferences, the login item or the model. refresh is the one
 * place that pushes that state back into the widgets. It runs after construction, on every relay
 * signal, on signing-team changes, on show, and after the toggles whose state affects other
 * controls. The constructor registers a signing-team observer and the destructor removes it, while
 * showEvent starts the team's work on the model's executor. showSettingsWindow reuses one open
 * window, which owns its login item and deletes itself when closed.
 */
#include "PelApp/Views/SettingsView.hpp"

#include "PelApp/Model/AppDefaults.hpp"
#include "PelApp/Model/AppModel.hpp"
#include "PelApp/Model/LoginItem.hpp"
#include "PelApp/Model/ModelRelay.hpp"
#include "PelApp/Telemetry/Scrubbing.hpp"
#include "PelApp/Views/SettingsSigning.hpp"
#include "PelApp/Views/StripKit.hpp"
#include "PelApp/Views/SymbolNames.hpp"
#include "PelApp/Views/UiKit.hpp"
#include "PelKit/Core/Config.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include <system_error>

namespace pelapp {

namespace {

constexpr int kPadding = 20;
constexpr int kAboutSpacing = 8;
constexpr std::size_t kJournalLines = 40;

// Wrapped, secondary-coloured caption placed under a setting; the text goes through localization
// first.
QLabel* caption(const char* text, QWidget* parent, const char* objectName) {
    QLabel* label = ui::plainLabel(ui::localized(text), parent);
    label->setObjectName(objectName);
    label->setWordWrap(true);
    ui::styleLabel(label, ui::TextStyle::caption, ui::SystemColor::secondary);
    return label;
}

// The label is the localized text with ampersands doubled, so an "&" in a translation shows
// literally instead of becoming a keyboard mnemonic.
QCheckBox* toggle(std::string_view key, QWidget* parent, const char* objectName) {
    auto* box = new QCheckBox(ui::actionText(key), parent);
    box->setObjectName(objectName);
    return box;
}

// A form page with the tab content's padding.
QFormLayout* formPage(QWidget* page) {
    auto* form = new QFormLayout(page);
    form->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    return form;
}

// Pushes model state into a checkbox without emitting toggled, so refresh never calls back into
// setLaunchAtLogin or the preference setters; the early return skips the blocker when nothing
// changes.
void setChecked(QCheckBox* box, bool on) {
    if (box->isChecked() == on) return;
    const QSignalBlocker block(box);
    box->setChecked(on);
}

} // namespace

SettingsView::SettingsView(AppModel& model, platform::Defaults defaults, LoginItem& loginItem,
                           SigningTeam& signingTeam, QWidget* parent, SettingsSeams seams)
    : QWidget(parent), model_(model), preferences_(std::move(defaults)), loginItem_(loginItem),
      signingTeam_(signingTeam), seams_(std::move(seams)), relay_(new ModelRelay(model, this)) {
    setObjectName("settingsView");
    // Seams left empty fall back to the real home path, login name and OS version; only
    // openFeedbackMail reads them.
    if (!seams_.home) seams_.home = [] { return pelkit::PelPaths::home(); };
    if (!seams_.loginName) seams_.loginName = [] { return currentLoginName(); };
    if (!seams_.osVersion) seams_.osVersion = [] { return operatingSystemVersionString(); };
    // The window around the view sets a SetFixedSize constraint, so it takes exactly this size.
    setFixedSize(kWidth, kHeight);

    tabs_ = new QTabWidget(this);
    tabs_->setObjectName("settingsTabs");
    // Each build function fills member pointers that refresh dereferences, so all four tabs must
    // exist before the refresh at the end of the constructor.
    tabs_->addTab(buildGeneral(), ui::symbolIcon("gear"), ui::localized("settings.general"));
    tabs_->addTab(buildUpdates(), ui::symbolIcon("arrow.down.circle"), ui::localized("settings.updates"));
    tabs_->addTab(buildAdvanced(), ui::symbolIcon("wrench"), ui::localized("settings.advanced"));
    tabs_->addTab(buildAbout(), ui::symbolIcon("info.circle"), ui::localized("settings.about"));
    tabs_->setCurrentIndex(0);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tabs_);

    // The token is kept so the destructor can unobserve; when the team becomes known the callback
    // reruns refresh, which shows the "Signed by" line.
    signingToken_ = signingTeam_.observe([this] { refresh(); });
    // The relay's unsigned argument is ignored: any model change triggers a full refresh.
    connect(relay_, &ModelRelay::refresh, this, [this](unsigned) { refresh(); });
    refresh();
}

// Unobserving here stops the signing team from calling refresh on a destroyed view.
SettingsView::~SettingsView() {
    signingTeam_.unobserve(signingToken_);
}

QWidget* SettingsView::buildGeneral() {
    auto* page = new QWidget(this);
    page->setObjectName("settingsGeneral");
    QFormLayout* form = formPage(page);

    launchAtLogin_ = toggle("settings.launchAtLogin", page, "launchAtLoginToggle");
    connect(launchAtLogin_, &QCheckBox::toggled, this, [this](bool on) {
        setLaunchAtLogin(model_, loginItem_, on);
        refresh(); // the toggle shows the login item's status, whatever became of the call
    });
    form->addRow(launchAtLogin_);
    form->addRow(ui::divider(page, "generalDivider"));

    // Each row pairs a localization key (used for both the label and the button) with the button's
    // object name and its click action; the loop lays each out as label, stretch, button.
    struct Row {
        std::string_view key;
        const char* name;
        std::function<void()> action;
    };
    const Row rows[] = {
        {"settings.sendFeedback", "sendFeedbackButton", [this] { openFeedbackMail(); }},
        {"settings.privacyPolicy", "privacyPolicyButton",
         [this] { model_.urlOpener().open(*platform::Url::parse(kPrivacyPolicyURL)); }},
        {"settings.termsOfService", "termsOfServiceButton",
         [this] { model_.urlOpener().open(*platform::Url::parse(kTermsOfServiceURL)); }},
    };
    for (const Row& row : rows) {
        auto* line = new QHBoxLayout;
        line->addWidget(ui::plainLabel(ui::localized(row.key), page));
        line->addStretch(1);
        QPushButton* b = ui::pushButton(row.key, row.name, page);
        // connect keeps its own copy of the action, so the local rows array may end when this
        // function returns.
        connect(b, &QPushButton::clicked, this, row.action);
        line->addWidget(b);
        form->addRow(line);
    }
    return page;
}

QWidget* SettingsView::buildUpdates() {
    auto* page = new QWidget(this);
    page->setObjectName("settingsUpdates");
    QFormLayout* form = formPage(page);

    autoScan_ = toggle("settings.autoScan", page, "autoScanToggle");
    connect(autoScan_, &QCheckBox::toggled, this, [this](bool on) {
        // refresh follows so the interval picker's enabled state tracks the new auto-scan value.
        preferences_.setAutoScan(on);
        refresh();
    });
    form->addRow(autoScan_);

    interval_ = new QComboBox(page);
    interval_->setObjectName("autoScanIntervalPicker");
    // Item data is the choice's hour count as qlonglong; refresh looks the current choice up by
    // the same data type, so both sides must keep qlonglong.
    for (const ScanInterval& choice : kScanIntervals)
        interval_->addItem(ui::localized(choice.title), QVariant::fromValue<qlonglong>(choice.hours));
    // activated fires only on user choice, so refresh's own setCurrentIndex does not write the
    // preference back.
    connect(interval_, &QComboBox::activated, this, [this](int index) {
        preferences_.setAutoScanIntervalHours(interval_->itemData(index).toLongLong());
        refresh();
    });
    auto* intervalLabel = ui::plainLabel(ui::localized("Interval"), page);
    intervalLabel->setObjectName("autoScanIntervalLabel");
    form->addRow(intervalLabel, interval_);

    form->addRow(caption("Automatic scans run in the background and never install without your action.", page,
                         "autoScanCaption"));
    return page;
}

QWidget* SettingsView::buildAdvanced() {
    auto* page = new QWidget(this);
    page->setObjectName("settingsAdvanced");
    QFormLayout* form = formPage(page);

    telemetry_ = toggle("Send crash + error reports", page, "telemetryToggle");
    // No refresh follows these two setters, because no other control on the page depends on them.
    connect(telemetry_, &QCheckBox::toggled, this, [this](bool on) { preferences_.setTelemetryEnabled(on); });
    form->addRow(telemetry_);
    form->addRow(
        caption("Sent via Sentry. No installed-app inventory. Paths and usernames scrubbed. Restart required "
                "to change.",
                page, "telemetryCaption"));
    analytics_ = toggle("Send anonymous product analytics", page, "analyticsToggle");
    connect(analytics_, &QCheckBox::toggled, this, [this](bool on) { preferences_.setAnalyticsEnabled(on); });
    form->addRow(analytics_);
    form->addRow(
        caption("Sent via Tally. Aggregate counts only: outcome / source / error class. No bundle IDs, no "
                "user ID. Restart required to change.",
                page, "analyticsCaption"));
    form->addRow(ui::divider(page, "advancedDivider"));

    auto* folders = new QHBoxLayout;
    QPushButton* journal = ui::pushButton("settings.openJournal", "openJournalButton", page);
    // openFolder opens the journal or cache folder only if it exists as a directory.
    connect(journal, &QPushButton::clicked, this, [this] { openFolder(pelkit::PelPaths::journalDir()); });
    QPushButton* cache = ui::pushButton("settings.openCache", "openCacheButton", page);
    connect(cache, &QPushButton::clicked, this, [this] { openFolder(pelkit::PelPaths::cacheDir()); });
    folders->addWidget(journal);
    folders->addWidget(cache);
    folders->addStretch(1);
    form->addRow(folders);
    form->addRow(ui::divider(page, "resetDivider"));

    QPushButton* reset = ui::pushButton("settings.resetOverrides", "resetOverridesButton", page);
    // Destructive: white on the system red.
    QPalette tint = reset->palette();
    tint.setColor(QPalette::Button, ui::systemColor(ui::SystemColor::red));
    tint.setColor(QPalette::ButtonText, ui::systemColor(ui::SystemColor::white));
    reset->setPalette(tint);
    reset->setAutoFillBackground(true);
    // The engine API comes from the model each time the button is clicked.
    connect(reset, &QPushButton::clicked, this, [this] { resetOverrides(model_.engineApi()); });
    auto* resetRow = new QHBoxLayout;
    resetRow->addWidget(reset);
    resetRow->addStretch(1);
    form->addRow(resetRow);
    return page;
}

QWidget* SettingsView::buildAbout() {
    auto* page = new QWidget(this);
    page->setObjectName("settingsAbout");
    auto* stack = new QVBoxLayout(page);
    stack->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    stack->setSpacing(kAboutSpacing);

    QLabel* name = ui::plainLabel(ui::localized("app.name"), page);
    name->setObjectName("aboutName");
    QFont title = ui::font(ui::TextStyle::title2);
    title.setBold(true);
    name->setFont(title);
    // The version line is built once here from appInfo; refresh does not update it.
    QLabel* version = ui::plainLabel(ui::qs(aboutVersionLine(model_.appInfo())), page);
    version->setObjectName("aboutVersion");
    ui::styleLabel(version, ui::TextStyle::body, ui::SystemColor::secondary);
    // Starts empty; refresh fills it and makes it visible only once a signing team is known.
    signedBy_ = ui::plainLabel({}, page);
    signedBy_->setObjectName("aboutSignedBy");
    ui::styleLabel(signedBy_, ui::TextStyle::caption, ui::SystemColor::secondary);
    QLabel* copyright = ui::plainLabel(ui::qs(kCopyrightNotice), page);
    copyright->setObjectName("aboutCopyright");
    ui::styleLabel(copyright, ui::TextStyle::caption, ui::SystemColor::secondary);

    stack->addWidget(name, 0, Qt::AlignHCenter);
    stack->addWidget(version, 0, Qt::AlignHCenter);
    stack->addWidget(signedBy_, 0, Qt::AlignHCenter);
    stack->addStretch(1);
    stack->addWidget(copyright, 0, Qt::AlignHCenter);
    return page;
}

void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The signing team starts work on the model's executor each time the view is shown; refresh
    // then shows any team already known.
    signingTeam_.start(model_.executor());
    refresh();
}

void SettingsView::refresh() {
    // Only the enabled status counts as checked; any other login-item status shows the toggle
    // unchecked.
    setChecked(launchAtLogin_, loginItem_.status() == LoginItemStatus::enabled);

    const bool autoScan = preferences_.autoScan();
    setChecked(autoScan_, autoScan);
    // findData returns -1 when the stored hours match no listed choice, and setCurrentIndex(-1)
    // then leaves the picker blank.
    const int index =
        interval_->findData(QVariant::fromValue<qlonglong>(preferences_.autoScanIntervalHours()));
    if (interval_->currentIndex() != index) interval_->setCurrentIndex(index);
    // While auto-scan is off the picker is disabled but keeps showing the stored interval.
    interval_->setEnabled(autoScan);

    setChecked(telemetry_, preferences_.telemetryEnabled());
    setChecked(analytics_, preferences_.analyticsEnabled());

    // With a team the label reads "Signed by " plus the team; without one it is cleared and
    // hidden.
    const std::optional<std::string> team = signingTeam_.team();
    signedBy_->setText(team ? ui::qs("Signed by " + *team) : QString());
    signedBy_->setVisible(team.has_value());
}

void SettingsView::openFeedbackMail() {
    // Takes the last kJournalLines (40) lines of the journal file for the current time, scrubbed
    // of the home path and login name from the seams, and puts them in the mail body with the OS
    // version.
    const std::string excerpt =
        scrubbedJournalTail(feedbackJournalFile(model_.engineApi(), model_.clock().now()), kJournalLines,
                            seams_.home().string(), seams_.loginName());
    const AppInfo& info = model_.appInfo();
    // If feedbackMailUrl yields no URL, nothing is opened.
    if (auto url = feedbackMailUrl(feedbackSubject(info), feedbackBody(info, seams_.osVersion(), excerpt)))
        model_.urlOpener().open(*url);
}

void SettingsView::openFolder(const platform::Url& folder) {
    std::error_code ec;
    // The error_code overload reports failure without throwing: a missing folder or a filesystem
    // error simply returns without opening anything.
    if (!std::filesystem::is_directory(folder.filePath(), ec)) return;
    model_.urlOpener().open(folder);
}

namespace {

// The settings scene's window: the view over the production preferences, login item and signing team.
class SettingsWindow final : public QWidget {
public:
    // The window owns the login item, and the view it holds keeps only a reference to it.
    explicit SettingsWindow(AppModel& model) : loginItem_(mainAppLoginItem()) {
        setObjectName("settingsWindow");
        // Closing deletes the window, which nulls the QPointer in showSettingsWindow so that the
        // next call builds a fresh one.
        setAttribute(Qt::WA_DeleteOnClose);
        setWindowTitle(ui::localized("Settings"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new SettingsView(model, appDefaults(), *loginItem_,
                                           SigningTeam::shared(model.appInfo().bundlePath), this));
        // SetFixedSize makes the window take the view's fixed size and stops the user from
        // resizing it.
        layout->setSizeConstraint(QLayout::SetFixedSize);
    }

private:
    std::unique_ptr<LoginItem> loginItem_;
};

} // namespace

QWidget* showSettingsWindow(AppModel& model) {
    // The static QPointer reuses an open window and becomes null once that window is deleted.
    static QPointer<QWidget> window;
    if (!window) window = new SettingsWindow(model);
    window->show();
    // Raising and activating bring an already open window to the front instead of leaving it
    // behind others.
    window->raise();
    window->activateWindow();
    return window;
}

} // namespace pelapp
