/*
 * Checks columns::fit, which splits the table's width among two fixed columns, Name, and six
 * others that each have an ideal and a minimum width. A table of cases pins exact widths for spare
 * room, for shortfalls, for the point where the minimums stop fitting, and for widths the user
 * kept. A sweep over every width from 0 to 1600 checks the bounds, the exact fill, and that
 * widening never narrows a column.
 */
#include "PelApp/Views/ApplicationTable.hpp"
#include "PelApp/Views/ApplicationTableColumns.hpp"
#include "PelApp/Views/MainWindow.hpp"
#include "PelApp/Views/UiKit.hpp"
#include "PelApp/Views/WindowState.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>

namespace {

namespace columns = pelapp::columns;
using Column = pelapp::ApplicationTableModel::Column;

// The fixed pair, then the ideal and the minimum widths of the six other columns in column order,
// matching the expected rows below.
constexpr int kFixed = 28 + 24;
constexpr int kIdeals = 110 + 130 + 90 + 80 + 180 + 150;
constexpr int kMinimums = 90 + 90 + 70 + 60 + 130 + 130;

int total(const columns::Widths& w) {
    return std::accumulate(w.begin(), w.end(), 0);
}

TEST(TableColumns, NameGetsTheRoomFirstThenTheOthersGiveWayDownToTheirMinimums) {
    struct Case {
        const char* what;
        int available;
        int nameText;
        columns::KeptWidths kept;
        columns::Widths expected;
    };
    columns::KeptWidths statusKept{};
    // A status width kept at 260 replaces its 180 ideal. At 1116 wide, Name's 324 then drops by 80
    // to 244.
    statusKept[Column::statusColumn] = 260;
    columns::KeptWidths sizeNarrowed{};
    // A size width kept at 20 is raised to its 60 minimum, 20 under its 80 ideal, so Name gets 324
    // + 20 = 344.
    sizeNarrowed[Column::sizeColumn] = 20;
    // Spare room: 1116 − 52 fixed − 740 ideals leaves 324 for Name. Short room with status kept:
    // 52 + 160 + 260 + 560 = 1032 against 1000, so 32 comes off the other five (6, 11, 5, 5, 5).
    // At 616 the fixed 52 and the 570 of minimums already exceed the width, so the table scrolls
    // and Name keeps its 160.
    const Case cases[] = {
        {"room to spare: Name takes it", 1116, 160, {}, {28, 24, 324, 110, 130, 90, 80, 180, 150}},
        {"exactly the ideals and the name",
         kFixed + kIdeals + 160,
         160,
         {},
         {28, 24, 160, 110, 130, 90, 80, 180, 150}},
        // 52 points short, taken in proportion to the 20, 40, 20, 20, 50 and 20 points each can spare.
        {"the others shrink", 900, 160, {}, {28, 24, 160, 104, 118, 84, 74, 164, 144}},
        {"all at their minimums, Name below its text",
         kFixed + kMinimums + 130,
         160,
         {},
         {28, 24, 130, 90, 90, 70, 60, 130, 130}},
        {"the minimums do not fit: Name keeps its text",
         616,
         160,
         {},
         {28, 24, 160, 90, 90, 70, 60, 130, 130}},
        {"a short name still gets Name's minimum", 1116, 40, {}, {28, 24, 324, 110, 130, 90, 80, 180, 150}},
        {"a kept width stays", 1116, 160, statusKept, {28, 24, 244, 110, 130, 90, 80, 260, 150}},
        {"a kept width stays when room is short",
         1000,
         160,
         statusKept,
         {28, 24, 160, 104, 119, 85, 75, 260, 145}},
        {"a kept width is never below the minimum",
         1116,
         160,
         sizeNarrowed,
         {28, 24, 344, 110, 130, 90, 60, 180, 150}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(columns::fit(c.available, c.nameText, c.kept), c.expected);
    }
}

// Over every width from none to wide: no column goes below its minimum, the columns fill the table
// exactly while the minimums fit, and widening the table never narrows a column, but for Name where
// the table stops scrolling (it kept its text's width while scrolling spared nothing).
TEST(TableColumns, EveryWidthFillsTheTableWithoutGoingBelowAMinimum) {
    for (int nameText : {40, 160, 400}) {
        SCOPED_TRACE(nameText);
        // Name wants its text's width, but never less than its minimum.
        const int nameWanted = std::max(nameText, columns::kNameMinimum);
        columns::Widths before{};
        bool fitted = false;
        for (int available = 0; available <= 1600; ++available) {
            const columns::Widths w = columns::fit(available, nameText);
            // From this width on, the widths must add up to the table exactly.
            const bool fits = available >= kFixed + kMinimums + columns::kNameMinimum;
            for (int c = 0; c < columns::kCount; ++c) {
                ASSERT_GE(w[c], columns::kWidths[c].minimum) << available << " column " << c;
                if (c != Column::nameColumn) {
                    ASSERT_LE(w[c], columns::kWidths[c].ideal) << available;
                }
                // fitted holds whether the previous width fitted, so Name is exempt only on a step
                // that follows a scrolling width.
                if (c != Column::nameColumn || fitted) {
                    ASSERT_GE(w[c], before[c]) << available << " column " << c;
                }
            }
            // Updated after the checks so that the next step sees this step's state.
            fitted = fits;
            if (fits) {
                ASSERT_EQ(total(w), available);
            } else {
                // While the table scrolls, Name gets exactly the width it wants.
                ASSERT_EQ(w[Column::nameColumn], nameWanted) << available;
            }
            if (available >= kFixed + kMinimums + nameWanted) {
                ASSERT_GE(w[Column::nameColumn], nameWanted) << available;
            }
            before = w;
        }
    }
}

} // namespace
