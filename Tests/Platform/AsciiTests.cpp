#include "Platform/Ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using platform::asciiLower;
using platform::equalsIgnoringCase;

TEST(Ascii, LowerCaseFoldsOnlyAsciiLetters) {
    EXPECT_EQ(asciiLower("Content-LENGTH: 42 @[`{"), "content-length: 42 @[`{");
    // Latin-1 and UTF-8 bytes stay as they are: "É" (C3 89) and a lone 0xC9.
    EXPECT_EQ(asciiLower("\xC3\x89T\xC9"), "\xC3\x89t\xC9");
    EXPECT_EQ(asciiLower('Z'), 'z');
    EXPECT_EQ(asciiLower('['), '[');
    EXPECT_EQ(asciiLower(""), "");
}

TEST(Ascii, EqualsIgnoringCaseComparesAsciiCaseOnly) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"Info.plist", "INFO.PLIST", true},
        {"MacOS", "macos", true},
        {"", "", true},
        {"abc", "abcd", false},
        {"@", "`", false},               // 0x40 and 0x60 differ by the case bit but are no letters
        {"[", "{", false},               // likewise 0x5B and 0x7B
        {"\xC3\x89", "\xC3\xA9", false}, // "É" and "é": not ASCII, not folded
        {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
        EXPECT_EQ(equalsIgnoringCase(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
    }
}

TEST(Ascii, TrimDropsOnlyTheGivenBytesAtEachEnd) {
    struct Case {
        std::string_view text, chars, start, end, both;
    };
    const Case cases[] = {
        {"  a b \t", " \t", "a b \t", "  a b", "a b"},
        {"\r\n x \r\n", " \t", "\r\n x \r\n", "\r\n x \r\n", "\r\n x \r\n"},
        {"\r\n x \r\n", " \t\r\n", "x \r\n", "\r\n x", "x"},
        {" \t ", " \t", "", "", ""},
        {"", " ", "", "", ""},
        {"x", "", "x", "x", "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::trimStart(c.text, c.chars), c.start);
        EXPECT_EQ(platform::trimEnd(c.text, c.chars), c.end);
        EXPECT_EQ(platform::trim(c.text, c.chars), c.both);
    }
}

TEST(Ascii, FileExtensionIsTheTextAfterTheLastDotButNotALeadingOne) {
    struct Case {
        std::string_view name, extension;
    };
    const Case cases[] = {
        {"Foo.app", "app"},
        {"Foo.APP", "APP"},       // as written: callers that ignore case fold it themselves
        {"Archive.tar.gz", "gz"}, // only the last dot counts
        {"Foo.", ""},             // a trailing dot: an empty extension
        {".app", ""},             // a hidden file has no extension
        {"..pkg", "pkg"},         // the last dot is not the leading one
        {"Foo", ""},
        {"", ""},
        {".", ""},
        {"a.b/c", "b/c"},             // one component is expected: a slash is not looked for
        {"Caf\xC3\xA9.Pkg", "Pkg"},   // bytes before the dot do not matter
        {"Foo.\xC3\xA9", "\xC3\xA9"}, // nor UTF-8 after it
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::fileExtension(c.name), c.extension) << c.name;
}
