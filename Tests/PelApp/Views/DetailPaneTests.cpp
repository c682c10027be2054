/*
 * Checks what the detail pane shows for a single row: which selected identifier the host picks,
 * one section per outcome, the header, the installable section's remote record, warnings, error
 * titles and bundle metadata. Rows come from makeRow and outdatedRow and are shown through the
 * DetailPaneTest fixture; widgets are found by object name and compared by their text or their
 * presence.
 */
#include "PelApp/Support/DetailPaneHarness.hpp"

#include <QLabel>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pelapptest::DetailPaneTest;
using pelapptest::makeRow;
using pelapptest::outdatedRow;
using pelkit::AppSource;
using pelkit::ErrorCode;
using pelkit::Outcome;

// Object names of the five outcome sections; for each case below only the one matching the row's
// outcome is present.
constexpr const char* kSections[] = {"upToDateSection", "installableSection", "unresolvedSection",
                                     "unsupportedSection", "errorSection"};

class DetailPane : public DetailPaneTest {};

TEST_F(DetailPane, HostShowsTheFirstSelectedIdentifierAmongAllRowsElseThePlaceholder) {
    // Before anything is selected the pane shows its placeholder.
    EXPECT_TRUE(showsPlaceholder());
    EXPECT_EQ(pane->findChild<QLabel*>("placeholderText")->text(), QString("Select an app to see details"));

    // Hidden by the table's filter, still shown in full.
    h.model.filter = pelapp::Filter::outdated;
    showRow(makeRow("com.tidy", "Tidy", Outcome::upToDate, "3.1"));
    ASSERT_FALSE(showsPlaceholder());
    EXPECT_EQ(text("detailName"), QString("Tidy"));
    EXPECT_EQ(pane->shownID(), "com.tidy");

    // The identifier the set yields first lost its row: the placeholder, though another has one.
    showRows({makeRow("com.zeta", "Zeta", Outcome::upToDate)}, {"com.alpha", "com.zeta"});
    EXPECT_TRUE(showsPlaceholder());
    EXPECT_EQ(pane->shownID(), std::nullopt);

    // With both rows present Alpha is shown although Zeta is listed first, so the pick follows the
    // set's own order, not the order the IDs were given in.
    showRows(
        {makeRow("com.alpha", "Alpha", Outcome::upToDate), makeRow("com.zeta", "Zeta", Outcome::upToDate)},
        {"com.zeta", "com.alpha"});
    EXPECT_EQ(text("detailName"), QString("Alpha"));
}

TEST_F(DetailPane, EachOutcomeShowsItsOwnSection) {
    struct Case {
        Outcome outcome;
        const char* section;
        const char* title; // the section's status title, nullptr for none
    };
    // Only outdated has no status title; its section carries the update controls instead.
    const Case cases[] = {
        {Outcome::upToDate, "upToDateSection", "Up to date"},
        {Outcome::outdated, "installableSection", nullptr},
        {Outcome::unresolved, "unresolvedSection", "No source found"},
        {Outcome::unsupported, "unsupportedSection", "Informational only"},
        {Outcome::error, "errorSection", "Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        showRow(makeRow("com.case", "Case", c.outcome, "1.0", "2.0"));
        // Each section name is present only when it is the section of the case's outcome.
        for (const char* section : kSections)
            EXPECT_EQ(has(section), std::string(section) == c.section) << section;
        if (c.title) {
            EXPECT_EQ(text("statusTitleText"), QString(c.title));
        }
        // Update and the version arrow exist only for outdated rows, while Rescan and Ignore exist
        // for all five outcomes.
        EXPECT_EQ(has("updateButton"), c.outcome == Outcome::outdated);
        EXPECT_EQ(has("versionArrow"), c.outcome == Outcome::outdated);
        EXPECT_TRUE(has("rescanButton"));
        EXPECT_TRUE(has("ignoreButton"));
        // The path row is present for every outcome; for the name Case it reads
        // /Applications/Case.app.
        EXPECT_EQ(value("pathRow"), QString("/Applications/Case.app"));
    }
    showRow(makeRow("com.case", "Case", Outcome::upToDate, "1.0", "2.0"));
    EXPECT_EQ(value("sourceRow"), QString("Sparkle"));
    showRow(makeRow("com.case", "Case", Outcome::unsupported));
    // This unsupported row says it is managed elsewhere and has no all-updates button.
    EXPECT_EQ(text("managedExternally"), QString("Managed externally — update via the source app."));
    EXPECT_FALSE(has("allUpdatesButton"));
}

TEST_F(DetailPane, HeaderShowsVersionsAndPlaceholdersForMissingOnes) {
    // A name containing markup characters, which must be shown literally because the label uses
    // plain text.
    auto row = makeRow("com.head", "Head <b>&</b>", Outcome::outdated);
    showRow(row);
    EXPECT_EQ(text("detailName"), QString("Head <b>&</b>"));
    EXPECT_EQ(find<QLabel>("detailName")->textFormat(), Qt::PlainText);
    EXPECT_EQ(text("detailBundleID"), QString("com.head"));
    // With no versions given, the installed version shows ? and the remote version shows a dash.
    EXPECT_EQ(text("installedVersion"), QString("?"));
    EXPECT_EQ(text("remoteVersion"), QString("—"));

    showRow(makeRow("com.head", "Head", Outcome::outdated, "1.9", "2.0.1"));
    EXPECT_EQ(text("installedVersion"), QString("1.9"));
    EXPECT_EQ(text("remoteVersion"), QString("2.0.1"));
}

TEST_F(DetailPane, InstallableSectionShowsEveryRowOfTheRemoteRecord) {
    // The %20 in the file name is decoded in the download row but kept in the full address;
    // 1'572'864 bytes shows as 1.5 MB.
    auto row = outdatedRow("com.full", "https://dl.example.test/files/Full%20App-2.0.zip", 1'572'864);
    row.remote->source = AppSource::homebrew;
    row.remote->sourceToken = "full-app";
    row.remote->minSystemVersion = "12.0";
    // 64 hex characters whose first 16 are distinct; the sha row shows only those 16, followed by
    // an ellipsis.
    row.remote->sha256 = std::string(64, 'a').replace(0, 16, "0123456789abcdef");
    // HTML-like notes must come out as literal text.
    row.remote->notes = "<h1>Fixes</h1> & more";
    row.app.teamID = "TEAM123456";
    showRow(row);

    EXPECT_EQ(value("sourceRow"), QString("Homebrew (full-app)"));
    EXPECT_EQ(value("downloadRow"), QString("Full App-2.0.zip · 1.5 MB"));
    EXPECT_EQ(text("downloadAddress"), QString("https://dl.example.test/files/Full%20App-2.0.zip"));
    EXPECT_EQ(text("teamID"), QString("TEAM123456"));
    EXPECT_EQ(value("requiresRow"), QString("12.0+"));
    EXPECT_EQ(value("shaRow"), QString("0123456789abcdef…"));
    EXPECT_EQ(text("notes"), QString("<h1>Fixes</h1> & more"));
    EXPECT_EQ(find<QLabel>("notes")->textFormat(), Qt::PlainText);
    EXPECT_FALSE(has("installerWarning"));
    EXPECT_FALSE(has("caskWarning"));

    // Without the optional parts only the source (without a token) stays.
    auto bare = outdatedRow("com.bare");
    showRow(bare);
    EXPECT_EQ(value("sourceRow"), QString("Sparkle"));
    // Each optional row is left out entirely, not shown empty.
    for (const char* absent : {"downloadRow", "downloadAddress", "signedByRow", "requiresRow", "shaRow",
                               "notes", "brewFallback", "caskWarning", "installerWarning"}) {
        EXPECT_FALSE(has(absent)) << absent;
    }
    // A URL with no size still shows the file name, with "size unknown" in place of a size.
    showRow(outdatedRow("com.bare", "https://dl.example.test/Bare.dmg"));
    EXPECT_EQ(value("downloadRow"), QString("Bare.dmg · size unknown"));
}

TEST_F(DetailPane, WarningsFollowTheArtifactTypeAndThePackageExtension) {
    struct Case {
        std::optional<std::string> artifact;
        const char* url;
        bool cask;
        bool installer;
    };
    // In these cases the installer warning follows a final .pkg extension in any letter case, even
    // with a query after it, but not a path segment named pkg or a .pkg.zip; the cask warning
    // appears for the artifact types suite, binary and the empty string, and not for none, app or
    // pkg.
    const Case cases[] = {
        {std::nullopt, "https://x.test/a/Setup.pkg", false, true},
        {"app", "https://x.test/a/Setup.PKG", false, true},
        {"pkg", "https://x.test/a/Setup.Pkg?x=1", false, true},
        {"suite", "https://x.test/a/App.zip", true, false},
        {"binary", "https://x.test/a/pkg", true, false},
        {"", "https://x.test/a/App.pkg.zip", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto row = outdatedRow("com.warn", c.url, 10);
        row.remote->artifactType = c.artifact;
        showRow(row);
        EXPECT_EQ(has("caskWarning"), c.cask);
        EXPECT_EQ(has("installerWarning"), c.installer);
        // The cask text includes the artifact type exactly as given.
        if (c.cask) {
            EXPECT_EQ(find("caskWarning")->findChild<QLabel*>("warningText")->text(),
                      QString::fromStdString("Cask artifact: " + *c.artifact +
                                             " — needs Homebrew hand-off, native path can't handle this."));
        }
    }
}

TEST_F(DetailPane, ErrorSectionTitlesTheCodeAndAddsTheSafetyNoteOnlyForSafetyCodes) {
    struct Case {
        std::optional<ErrorCode> code;
        std::optional<std::string> message;
        const char* title;
        bool safety;
    };
    // No code titles the section Error; a code titles it with its own name, and of these four only
    // the two SEC_ codes add the safety note.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "Error", false},
        {ErrorCode::SEC_TEAMID_MISMATCH, "team differs", "SEC_TEAMID_MISMATCH", true},
        {ErrorCode::SEC_SIGNATURE_INVALID, std::nullopt, "SEC_SIGNATURE_INVALID", true},
        {ErrorCode::INT_UNEXPECTED, "<b>boom</b>", "INT_UNEXPECTED", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        auto row = makeRow("com.err", "Err", Outcome::error, "1.0");
        row.errorCode = c.code;
        row.errorMessage = c.message;
        showRow(row);
        EXPECT_EQ(find("errorTitle")->findChild<QLabel*>("statusTitleText")->text(), QString(c.title));
        // The message label exists only when the row has a message, and its text is the message
        // verbatim, markup included.
        EXPECT_EQ(has("errorMessage"), c.message.has_value());
        if (c.message) {
            EXPECT_EQ(text("errorMessage"), QString::fromStdString(*c.message));
        }
        EXPECT_EQ(has("safetyNote"), c.safety);
    }
}

TEST_F(DetailPane, MetadataShowsPathAlwaysAndTheOtherRowsWhenPresent) {
    auto row = makeRow("com.meta", "Meta", Outcome::upToDate, "1.0");
    // A plain up-to-date row shows the Bundle heading and the path, but none of the optional rows.
    showRow(row);
    EXPECT_EQ(text("bundleHeading"), QString("Bundle"));
    EXPECT_EQ(value("pathRow"), QString("/Applications/Meta.app"));
    for (const char* absent : {"buildRow", "archRow", "originRow", "sparkleRow"})
        EXPECT_FALSE(has(absent)) << absent;

    row.app.buildVersion = "4711";
    // Architectures are joined with a comma and a space, in the order given.
    row.app.archs = {"x86_64", "arm64"};
    row.app.isMacAppStore = true;
    // A feed URL makes the Sparkle row read yes rather than showing the URL.
    row.app.sparkleFeedURL = platform::Url::parse("https://feed.test/appcast.xml");
    showRow(row);
    EXPECT_EQ(value("buildRow"), QString("4711"));
    EXPECT_EQ(value("archRow"), QString("x86_64, arm64"));
    EXPECT_EQ(value("originRow"), QString("Mac App Store"));
    EXPECT_EQ(value("sparkleRow"), QString("yes"));
}

} // namespace
