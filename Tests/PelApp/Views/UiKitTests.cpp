/*
 * Checks the shared UI helpers. Every name in kSymbolNames maps to an icon that renders, plain or
 * tinted, while unknown and empty names give a null icon. L10n fills only %lld and %@
 * placeholders, in order, and leaves unfilled ones and other specifiers as written. Data text is
 * shown literally: ampersands are doubled for widgets and markup is escaped in tooltips.
 */
#include "PelApp/Model/L10n.hpp"
#include "PelApp/Views/StripKit.hpp"
#include "PelApp/Views/SymbolNames.hpp"
#include "PelApp/Views/UiKit.hpp"

#include <QLabel>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace pelapp;

TEST(UiKit, EverySymbolNameHasABundledIcon) {
    for (std::string_view name : kSymbolNames) {
        const QIcon icon = ui::symbolIcon(name);
        EXPECT_FALSE(icon.isNull()) << name;
        // A 16-point pixmap is drawn as well, to show that the icon has an image at that size.
        EXPECT_FALSE(icon.pixmap(16, 16).isNull()) << name;
        EXPECT_FALSE(ui::symbolIcon(name, ui::systemColor(ui::SystemColor::red)).isNull()) << name;
    }
    EXPECT_TRUE(ui::symbolIcon("no.such.symbol").isNull());
    EXPECT_TRUE(ui::symbolIcon("").isNull());
}

TEST(UiKit, IntegerPlaceholdersAreFilledInOrderInPlainDecimal) {
    EXPECT_EQ(L10n::text("Update Checked (%lld)", {0}), "Update Checked (0)");
    EXPECT_EQ(L10n::text("Updating %lld of %lld", {2, 5}), "Updating 2 of 5");
    EXPECT_EQ(L10n::text("%lld entries", {1234567}), "1234567 entries") << "no grouping separator";
    EXPECT_EQ(L10n::text("%lld entries", {-3}), "-3 entries");
    EXPECT_EQ(L10n::text("Updating %lld of %lld", {2}), "Updating 2 of %lld") << "a missing number leaves it";
    EXPECT_EQ(L10n::text("No numbers", {7}), "No numbers");
    // Adjacent placeholders are filled one after the other with no separator.
    EXPECT_EQ(L10n::text("%lld%lld", {1, 2}), "12");
    EXPECT_EQ(L10n::text("%ld and %d stay", {1}), "%ld and %d stay");
    // A bare key comes back through the string table.
    EXPECT_EQ(L10n::text("app.name"), "Pelloran");
    EXPECT_EQ(ui::localized("Update Checked (%lld)", {3}), QString("Update Checked (3)"));
}

TEST(UiKit, InsertedTextFillsTheFirstPlaceholderVerbatim) {
    EXPECT_EQ(L10n::inserting("Rescan %@", "Prism & Lens"), "Rescan Prism & Lens");
    EXPECT_EQ(L10n::inserting("Rescan %@", "50%@ off"), "Rescan 50%@ off")
        << "the inserted text is not scanned";
    // Only the first %@ is filled, and a second stays as written.
    EXPECT_EQ(L10n::inserting("%@ and %@", "a"), "a and %@");
    EXPECT_EQ(L10n::inserting("No placeholder", "a"), "No placeholder");
    EXPECT_EQ(ui::localizedInserting("Written to %@", QString::fromUtf8("/tmp/é")),
              QString::fromUtf8("Written to /tmp/é"));
}

TEST(UiKit, DataIsShownAsPlainTextAndAmpersandsAreNotMnemonics) {
    EXPECT_EQ(ui::mnemonicSafe("Files & Folders…"), QString::fromUtf8("Files && Folders…"));
    // Each ampersand doubles, so an already doubled pair becomes four.
    EXPECT_EQ(ui::mnemonicSafe("A&&B"), QString("A&&&&B"));
    EXPECT_EQ(ui::actionText("Files & Folders…"), QString::fromUtf8("Files && Folders…"));

    const QString notes = "<b>New</b> & <script>x</script>";
    std::unique_ptr<QLabel> label(ui::plainLabel(notes));
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    // Markup stays literal because the label's format is plain text, not because it was escaped.
    EXPECT_EQ(label->text(), notes);

    const QString tip = ui::plainToolTip("Runs 'brew <x>' & more\nline two");
    EXPECT_TRUE(tip.contains("&lt;x&gt;")) << tip.toStdString();
    EXPECT_TRUE(tip.contains("&amp; more")) << tip.toStdString();
    EXPECT_FALSE(tip.contains("<x>"));
    // An empty tip stays empty.
    EXPECT_TRUE(ui::plainToolTip("").isEmpty());
}

} // namespace
