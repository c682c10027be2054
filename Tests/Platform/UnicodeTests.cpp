/*
 * Checks the UTF-8 text helpers against ICU as the reference: grapheme clusters, character
 * classes, control detection, case mapping with NFC, trimming, first and last characters, report
 * escaping, validation and repair, and charset conversion. Fixed tables cover named edge cases.
 * Seeded random texts and an exhaustive two-byte sweep are compared step by step with where ICU's
 * U8_NEXT cuts the bytes, so every walk over ill-formed input must consume the same number of
 * bytes as ICU.
 */
#include "Platform/Unicode.hpp"
#include "Support/TroublesomeNames.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace unicode = platform::unicode;

namespace {

// Copies the views into owning strings, so gtest compares and prints values rather than views into
// a temporary.
std::vector<std::string> asStrings(const std::vector<std::string_view>& views) {
    return {views.begin(), views.end()};
}

// ICU straight, on UTF-16: what the ASCII shortcuts must reproduce.
std::vector<std::string> icuGraphemes(const std::string& text) {
    // Uses a root-locale character break iterator over UTF-16 and converts each span between
    // consecutive boundaries back to UTF-8. For "a\r\nb" the boundaries are 0, 1, 3 and 4, giving
    // "a", "\r\n" and "b".
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    it->setText(u);
    std::vector<std::string> out;
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        std::string piece;
        u.tempSubStringBetween(start, end).toUTF8String(piece);
        out.push_back(piece);
    }
    return out;
}

// Lower-cases with the root locale, so no language tailoring, and only then applies NFC. The
// helpers under test must match this order.
std::string icuLowerNFC(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    u.toLower(icu::Locale::getRoot());
    std::string out;
    icu::Normalizer2::getNFCInstance(status)->normalize(u, status).toUTF8String(out);
    return out;
}

} // namespace

// Every case checks the split and the count together. Empty text gives no pieces and a count of 0.
TEST(Unicode, GraphemesAreUserPerceivedCharacters) {
    struct Case {
        std::string text;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"1.0b", {"1", ".", "0", "b"}},
        {"e\u0301x", {"e\u0301", "x"}}, // combining accent stays
        {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7",
         {"\U0001F1E9\U0001F1EA", "\U0001F1EB\U0001F1F7"}}, // flags
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467!", {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "!"}},
        {"a\r\nb", {"a", "\r\n", "b"}},
        {"\u1100\u1161\u11A8", {"\u1100\u1161\u11A8"}}, // Hangul jamo make one syllable
        {"\xC3\xA9\xFF"
         "1",
         {"\xC3\xA9", "\xFF", "1"}}, // an ill-formed byte stands alone
    };
    for (const Case& c : cases) {
        EXPECT_EQ(asStrings(unicode::graphemes(c.text)), c.want) << c.text;
        EXPECT_EQ(unicode::graphemeCount(c.text), c.want.size()) << c.text;
    }
}

// Compares the ASCII shortcut classification with ICU for all 128 code points. Numeric means any
// numeric type other than none.
TEST(Unicode, AsciiShortcutsMatchIcu) {
    for (int c = 0; c < 0x80; ++c) {
        auto ch = static_cast<char32_t>(c);
        EXPECT_EQ(unicode::isNumeric(ch), u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) << c;
        EXPECT_EQ(unicode::isAlphabetic(ch), static_cast<bool>(u_hasBinaryProperty(c, UCHAR_ALPHABETIC)))
            << c;
        EXPECT_EQ(unicode::isWhiteSpace(ch), static_cast<bool>(u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)))
            << c;
    }
    // Every pair of ASCII characters, so CR LF and every other join rule is met.
    std::string all;
    // All 128 × 128 = 16384 pairs. ASSERT stops at the first mismatch instead of flooding the log.
    for (int x = 0; x < 0x80; ++x) {
        for (int y = 0; y < 0x80; ++y) {
            std::string pair{static_cast<char>(x), static_cast<char>(y)};
            ASSERT_EQ(asStrings(unicode::graphemes(pair)), icuGraphemes(pair)) << x << "," << y;
        }
        all.push_back(static_cast<char>(x));
    }
    // The tail follows the full ASCII run with CR LF, a lone CR and a lone LF. All-ASCII text is
    // already NFC, so nfc must return it unchanged.
    all += "\r\n\r\r\n\n";
    EXPECT_EQ(asStrings(unicode::graphemes(all)), icuGraphemes(all));
    EXPECT_EQ(unicode::lowercase(all), icuLowerNFC(all));
    EXPECT_EQ(unicode::toLowerNFC(all), icuLowerNFC(all));
    EXPECT_EQ(unicode::nfc(all), all);
}

TEST(Unicode, CharacterClasses) {
    for (char32_t c : {U'7', U'\u0663', U'\u00B2', U'\u00BD', U'\u216B', U'\uFF11', U'\u4E94'}) {
        EXPECT_TRUE(unicode::isNumeric(c))
            << static_cast<uint32_t>(c); // digits of any script, ², ½, Ⅻ, １, 五
    }
    for (char32_t c : {U'a', U'.', U' ', U'\u00E9', U'\u0301'})
        EXPECT_FALSE(unicode::isNumeric(c));
    // U+216B, a Roman numeral, is both numeric and alphabetic. U+00B2 is numeric but not
    // alphabetic.
    for (char32_t c : {U'Z', U'\u00E9', U'\u0436', U'\u4E2D', U'\u216B'})
        EXPECT_TRUE(unicode::isAlphabetic(c));
    for (char32_t c : {U'1', U'-', U'\u00B2', U'\U0001F600'})
        EXPECT_FALSE(unicode::isAlphabetic(c));
    // No-break space, paragraph separator, ideographic space and NEL count as white space. A C0
    // unit separator and the zero-width space U+200B do not.
    for (char32_t c : {U'\t', U'\u00A0', U'\u2029', U'\u3000', U'\u0085'})
        EXPECT_TRUE(unicode::isWhiteSpace(c));
    for (char32_t c : {U'\x1F', U'\u200B', U'x'})
        EXPECT_FALSE(unicode::isWhiteSpace(c));
}

TEST(Unicode, ControlCharacters) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        bool control;
    };
    // A control is a decoded scalar below 0x20, DEL, or U+0080..U+009F. That is why the two-byte
    // NEL counts but a stray 0x85 byte does not. The s suffix keeps the embedded NUL in the
    // string.
    const std::vector<Case> cases = {
        {"Plain Name.app", false},
        {"", false},
        {"Caf\u00E9 \u2014 \U0001F600", false},
        {"\u00A0no-break space and \u00A9", false}, // 0xC2 0xA0 and 0xC2 0xA9 are no controls
        {"line\nfeed", true},
        {"carriage\rreturn", true},
        {"tab\there", true},
        {"nul\0inside"s, true},
        {"\x1f", true},
        {"del\x7f", true},
        {"next line \u0085", true},
        {"\u009F last C1", true},
        {"stray byte \x85 alone", false}, // not UTF-8, and no C1 character
        {"cut off \xC2", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unicode::hasControlCharacter(c.text), c.control) << c.text;
}

// Empty text yields nullopt. A bad lead byte or a truncated sequence yields U+FFFD rather than
// nothing.
TEST(Unicode, FirstScalar) {
    EXPECT_FALSE(unicode::firstScalar(""));
    EXPECT_EQ(unicode::firstScalar("v1"), U'v');
    EXPECT_EQ(unicode::firstScalar("\u00E9t\u00E9"), U'\u00E9');
    EXPECT_EQ(unicode::firstScalar("\U0001F600"), U'\U0001F600');
    EXPECT_EQ(unicode::firstScalar("\xFF"
                                   "a"),
              U'\uFFFD');
    EXPECT_EQ(unicode::firstScalar("\xE2\x82"), U'\uFFFD'); // truncated sequence
}

// Full, context-aware mappings apply: U+0130 becomes two scalars, and a trailing sigma takes the
// final form. toLowerNFC composes afterwards, so E + U+0301 lower-cases to e + U+0301 and then
// composes to U+00E9.
TEST(Unicode, LowercaseAndNormalisation) {
    struct Case {
        const char* text;
        const char* lower;
        const char* lowerNFC;
    };
    const Case cases[] = {
        {"ÀÉÎ-Beta", "àéî-beta", "àéî-beta"},
        {"\u0130", "i\u0307", "i\u0307"}, // full mapping: İ becomes two scalars
        {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2", "\u03C3\u03B1\u03C2"}, // final sigma
        {"\u1E9E", "\u00DF", "\u00DF"},                                     // capital sharp s
        {"E\u0301", "e\u0301", "\u00E9"},                                   // composed after lower-casing
        {"\u212B", "\u00E5", "\u00E5"},                                     // Ångström sign
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unicode::lowercase(c.text), c.lower) << c.text;
        EXPECT_EQ(unicode::toLowerNFC(c.text), c.lowerNFC) << c.text;
    }
    // nfc on its own maps the singleton U+212B to U+00C5 and replaces ill-formed bytes with
    // U+FFFD.
    EXPECT_EQ(unicode::nfc("e\u0301"), "\u00E9");
    EXPECT_EQ(unicode::nfc("\u212B"), "\u00C5");
    EXPECT_EQ(unicode::nfc("\u00C5"), "\u00C5");
    EXPECT_EQ(unicode::nfc("a\xFF"), "a\uFFFD"); // ill-formed input is repaired, not rejected
}

// Unicode white space is stripped from both ends only. The first scalar that is not white space,
// including an ill-formed byte, stops the trim on that side.
TEST(Unicode, Trim) {
    struct Case {
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"  a b \t\n", "a b"},
        {"\u00A0\u3000x y\u2029\u0085", "x y"},
        {"\x1F"
         "a\x1F",
         "\x1F"
         "a\x1F"},              // unit separators are not white space
        {"\u200Bx", "\u200Bx"}, // nor is the zero-width space
        {" \xFF ", "\xFF"},     // an ill-formed byte is kept and stops the trim
    };
    for (const Case& c : cases)
        EXPECT_EQ(unicode::trim(c.text), c.want) << c.text;
}

namespace {

// Concatenates pieces[from, to). An empty range gives an empty string.
std::string joined(const std::vector<std::string_view>& pieces, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i)
        out += pieces[i];
    return out;
}

} // namespace

// n counts grapheme clusters, not bytes or scalars. An n of 0 gives empty text, and an n past the
// count gives the whole text. For "hello" with 3 the results are "hel" and "llo".
TEST(Unicode, FirstAndLastCharactersCountUserPerceivedCharacters) {
    struct Case {
        const char* text;
        std::size_t n;
        const char* first;
        const char* last;
    };
    const Case cases[] = {
        {"", 3, "", ""},
        {"hello", 0, "", ""},
        {"hello", 3, "hel", "llo"},
        {"hello", 9, "hello", "hello"},
        {"\r\nab\r\n", 1, "\r\n", "\r\n"},              // CR LF is one character
        {"ab\n\r", 1, "a", "\r"},                       // LF CR is two
        {"e\u0301te\u0301", 2, "e\u0301t", "te\u0301"}, // combining accents stay on their letter
        {"a\U0001F468\u200D\U0001F469\u200D\U0001F467", 1, "a",
         "\U0001F468\u200D\U0001F469\u200D\U0001F467"}, // a family joined by ZWJ
        {"x\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 1, "x", "\U0001F1E9\U0001F1EA"}, // two flags
        {"x\u06001", 1, "x", "\u06001"}, // a prepended mark takes the ASCII digit after it
        {"\xFF"
         "ab",
         2,
         "\xFF"
         "a",
         "ab"}, // an ill-formed byte is one character
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unicode::firstCharacters(c.text, c.n), c.first) << c.text << " n=" << c.n;
        EXPECT_EQ(unicode::lastCharacters(c.text, c.n), c.last) << c.text << " n=" << c.n;
    }
}

// k clamps n to the cluster count, so the counts one past the end also expect the whole text. The
// second text adds stacked accents, flag pairs, a skin-tone ZWJ sequence, a Devanagari conjunct
// and a prepended mark.
TEST(Unicode, FirstAndLastCharactersAgreeWithGraphemesForEveryCount) {
    for (std::string text :
         {std::string("plain ascii\r\n"),
          std::string("Caf\u00E9 e\u0301\u0302 \U0001F1EF\U0001F1F5\U0001F1FA\U0001F1F8 "
                      "\U0001F469\U0001F3FD\u200D\U0001F4BB \u0915\u094D\u0937 \u06001\r\n")}) {
        auto pieces = unicode::graphemes(text);
        for (std::size_t n = 0; n <= pieces.size() + 1; ++n) {
            std::size_t k = std::min(n, pieces.size());
            EXPECT_EQ(unicode::firstCharacters(text, n), joined(pieces, 0, k)) << text << " n=" << n;
            EXPECT_EQ(unicode::lastCharacters(text, n), joined(pieces, pieces.size() - k, pieces.size()))
                << text << " n=" << n;
        }
    }
}

// Each repeat is 7 bytes, about 2.8 MB in all. The last 5 clusters are f, i, n, space and e with
// its accent, and the first 4 are d, é, j and à.
TEST(Unicode, LastCharactersOfMegabytesOfOutput) {
    std::string text;
    for (int i = 0; i < 400000; ++i)
        text += "d\u00E9j\u00E0 ";
    text += "fin e\u0301";
    EXPECT_EQ(unicode::lastCharacters(text, 5), "fin e\u0301");
    EXPECT_EQ(unicode::firstCharacters(text, 4), "d\u00E9j\u00E0");
}

TEST(Unicode, EscapedForReportEscapesControlCharactersAndBytesThatAreNoUtf8) {
    struct Case {
        std::string name;
        std::string escaped;
    };
    const std::vector<Case> cases = {
        {"Foo.app/Contents/Info.plist", "Foo.app/Contents/Info.plist"},
        {"Caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8d\x8e", "Caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8d\x8e"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"\x1b[2J\x07\x7f", "\\x1b[2J\\x07\\x7f"},
        {std::string("nul\0here", 8), "nul\\x00here"},
        {"back\\slash\\n", "back\\\\slash\\\\n"},
        {"C1 \xc2\x85 \xc2\x9b", "C1 \\u0085 \\u009b"},
        {"line \xe2\x80\xa8 paragraph \xe2\x80\xa9", "line \\u2028 paragraph \\u2029"},
        {"stray \xff \x80", "stray \\xff \\x80"},
        {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"past the last \xf4\x90\x80\x80", "past the last \\xf4\\x90\\x80\\x80"},
        {"cut off \xe2\x80", "cut off \\xe2\\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(unicode::escapedForReport(c.name), c.escaped);
    }
}

// Whatever bytes a name holds, its escaped form is one line of valid UTF-8 without control
// characters, and no two names read the same.
TEST(Unicode, EscapedForReportOfAnyBytesIsOneLineOfValidUtf8) {
    // The fixed seed makes a failure repeat. seen maps each escaped form back to the first name
    // that produced it, so a second, different name with the same escaped form fails.
    std::mt19937 random(20261213);
    std::map<std::string, std::string> seen; // escaped -> name
    for (int n = 0; n < 20000; ++n) {
        const std::string name = pelsupport::troublesomeName(random);
        const std::string escaped = unicode::escapedForReport(name);
        SCOPED_TRACE(escaped);
        ASSERT_EQ(escaped.find('\n'), std::string::npos);
        ASSERT_TRUE(unicode::isValidUtf8(escaped));
        ASSERT_FALSE(unicode::hasControlCharacter(escaped));
        ASSERT_EQ(escaped.find("\xe2\x80\xa8"), std::string::npos);
        ASSERT_EQ(escaped.find("\xe2\x80\xa9"), std::string::npos);
        const auto [it, fresh] = seen.emplace(escaped, name);
        ASSERT_TRUE(fresh || it->second == name) << "two names read the same";
    }
}

// Each ill-formed step becomes one U+FFFD. C0 can never lead, so C0 AF gives two replacements. The
// surrogate and the out-of-range sequence give one per byte, and a cut-off sequence gives one.
// Valid input is exactly input that comes back unchanged.
TEST(Unicode, IllFormedSequencesBecomeReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"caf\xE9", "caf" + r},              // a Latin-1 byte
        {"\xC0\xAF", r + r},                 // overlong
        {"\xED\xA0\x80", r + r + r},         // a surrogate
        {"a\xE2\x82", "a" + r},              // cut off
        {"\xF4\x90\x80\x80", r + r + r + r}, // beyond U+10FFFF
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(unicode::toValidUtf8(in), out) << in;
        // Valid exactly when nothing had to be replaced; long ASCII runs are checked eight bytes at a time.
        EXPECT_EQ(unicode::isValidUtf8(in), in == out) << in;
        // 13 and 9 are not multiples of eight, so the text starts partway into an eight-byte
        // block.
        EXPECT_EQ(unicode::isValidUtf8(std::string(13, 'x') + in + std::string(9, 'y')), in == out) << in;
    }
    EXPECT_TRUE(unicode::isValidUtf8(""));
    EXPECT_TRUE(unicode::isValidUtf8("ô¿¿")); // U+10FFFF, the last scalar

    // Converts the named charset to UTF-8. Input the charset cannot map, or a trailing unit left
    // without its pair, becomes U+FFFD. Empty input stays empty, and an unknown charset name gives
    // nullopt rather than a guess.
    EXPECT_EQ(unicode::fromEncoding("caf\xE9 \x80", "windows-1252"), "caf\xC3\xA9 \xE2\x82\xAC");
    EXPECT_EQ(unicode::fromEncoding("\x82\xA0\xFF", "Shift_JIS"), "\xE3\x81\x82" + r);
    EXPECT_EQ(unicode::fromEncoding(std::string("a\0\0\xD8", 4), "UTF-16LE"), "a" + r);
    EXPECT_EQ(unicode::fromEncoding("", "ISO-8859-1"), "");
    EXPECT_EQ(unicode::fromEncoding("x", "x-unheard-of"), std::nullopt);
}

namespace {

// Random texts rich in the bytes that make UTF-8 hard: lead bytes at the edges of their ranges,
// continuation bytes at the edges of the second byte's ranges and ASCII, with some whole sequences
// (white space and a C1 control beyond ASCII, the last scalars before the surrogates and U+10FFFF).
class TrickyTexts {
public:
    // Produces 0 to 13 pieces. One in eight is any random byte, one in eight is a whole listed
    // sequence, and the rest are listed edge bytes. The seed is a member, so each instance yields
    // the same series of texts.
    std::string next() {
        static const std::string bytes = "\xC0\xC2\xDF\xE0\xED\xEF\xF0\xF4\xF5\xFF"
                                         "\x80\x8F\x90\x9F\xA0\xBF"
                                         "a \t\n\x1B\\\x7F";
        static const std::vector<std::string> sequences = {
            "\xC2\x85",     "\xC2\xA0",         "\xE2\x80\xA8",     "\xE3\x80\x80",
            "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF"};
        std::string text;
        const int count = static_cast<int>(random_() % 14);
        for (int i = 0; i < count; ++i) {
            const unsigned pick = random_() % 8;
            if (pick == 0)
                text += static_cast<char>(random_() % 256);
            else if (pick == 1)
                text += sequences[random_() % sequences.size()];
            else
                text += bytes[random_() % bytes.size()];
        }
        return text;
    }

private:
    std::mt19937 random_{20260418};
};

// Pairs the bytes one U8_NEXT call consumed with the value it produced.
struct IcuStep {
    std::string bytes;
    UChar32 c; // negative for an ill-formed sequence
};

// The text cut where ICU's U8_NEXT steps, the reference for every walk over UTF-8.
std::vector<IcuStep> icuSteps(const std::string& text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    std::vector<IcuStep> steps;
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        steps.push_back(
            {text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)), c});
    }
    return steps;
}

// An ill-formed step never counts as white space.
bool icuWhiteSpace(const IcuStep& step) {
    return step.c >= 0 && u_hasBinaryProperty(step.c, UCHAR_WHITE_SPACE);
}

} // namespace

// Every helper that walks UTF-8 sees the sequences ICU sees: an ill-formed one is as many bytes as
// U8_NEXT takes for it.
TEST(Unicode, WalksOverAnyBytesAgreeWithIcu) {
    // Builds every expected result from the ICU steps: well-formedness, the control rule, the
    // repaired text, and the escaped text. Each well-formed step is escaped on its own and each
    // ill-formed byte as \xNN, so escaping must work scalar by scalar. It also trims white steps
    // from both ends.
    TrickyTexts texts;
    for (int n = 0; n < 20000; ++n) {
        const std::string text = texts.next();
        const std::vector<IcuStep> steps = icuSteps(text);
        std::string valid, escaped;
        bool wellFormed = true, control = false;
        for (const IcuStep& step : steps) {
            wellFormed = wellFormed && step.c >= 0;
            control = control || (step.c >= 0 &&
                                  (step.c < 0x20 || step.c == 0x7F || (step.c >= 0x80 && step.c <= 0x9F)));
            valid += step.c < 0 ? "\xEF\xBF\xBD" : step.bytes;
            if (step.c >= 0) {
                escaped += unicode::escapedForReport(step.bytes);
            } else {
                for (unsigned char b : step.bytes)
                    escaped += fmt::format("\\x{:02x}", b);
            }
        }
        std::size_t begin = 0, end = steps.size();
        while (begin < end && icuWhiteSpace(steps[begin]))
            ++begin;
        // end never passes begin, so all-white text trims to empty.
        while (end > begin && icuWhiteSpace(steps[end - 1]))
            --end;
        std::string trimmed;
        for (std::size_t i = begin; i < end; ++i)
            trimmed += steps[i].bytes;

        // The trace is escaped so raw control and ill-formed bytes don't garble the failure
        // output.
        SCOPED_TRACE(unicode::escapedForReport(text));
        ASSERT_EQ(unicode::toValidUtf8(text), valid);
        ASSERT_EQ(unicode::isValidUtf8(text), wellFormed);
        // Long ASCII runs around the text are read eight bytes at a time.
        ASSERT_EQ(unicode::isValidUtf8(std::string(13, 'x') + text + std::string(9, 'y')), wellFormed);
        ASSERT_EQ(unicode::hasControlCharacter(text), control);
        ASSERT_EQ(unicode::escapedForReport(text), escaped);
        ASSERT_EQ(unicode::trim(text), trimmed);
        if (steps.empty())
            ASSERT_EQ(unicode::firstScalar(text), std::nullopt);
        else
            ASSERT_EQ(unicode::firstScalar(text),
                      steps[0].c < 0 ? U'\uFFFD' : static_cast<char32_t>(steps[0].c));
    }
}

namespace {

// Reads rest with nextScalar and, for each ICU step, compares length, well-formedness and value
// (U+FFFD when ill-formed). It reports the first mismatch with the remaining text. A wrong length
// fails before the walk can drift out of step with ICU.
testing::AssertionResult stepsAsIcu(const std::string& text) {
    std::string_view rest = text;
    for (const IcuStep& step : icuSteps(text)) {
        const unicode::Scalar scalar = unicode::nextScalar(rest);
        const char32_t value = step.c < 0 ? U'\uFFFD' : static_cast<char32_t>(step.c);
        if (scalar.length != step.bytes.size() || scalar.wellFormed != (step.c >= 0) ||
            scalar.value != value) {
            return testing::AssertionFailure()
                   << "in " << unicode::escapedForReport(text) << " at " << unicode::escapedForReport(rest)
                   << ": read U+" << fmt::format("{:04X}", static_cast<unsigned>(scalar.value))
                   << (scalar.wellFormed ? "" : " (ill-formed)") << " of " << scalar.length << " bytes, ICU "
                   << step.c << " of " << step.bytes.size();
        }
        rest.remove_prefix(scalar.length);
    }
    return testing::AssertionSuccess();
}

} // namespace

// 256 × 256 pairs times 7 tails gives 458752 texts before the random ones. On empty text
// nextScalar reports length 0 and not well-formed.
TEST(Unicode, NextScalarStepsAsIcuDoes) {
    // Every first and second byte, then what decides the rest: a continuation byte at either end of
    // its range, a byte that cannot continue, or the end of the text.
    for (int first = 0; first < 0x100; ++first) {
        for (int second = 0; second < 0x100; ++second) {
            for (const char* tail : {"", "\x80", "\xBF", "\x80\x80", "\xBF\xBF", "\x80 ", " "})
                ASSERT_TRUE(
                    stepsAsIcu(std::string{static_cast<char>(first), static_cast<char>(second)} + tail));
        }
    }
    TrickyTexts texts;
    for (int n = 0; n < 20000; ++n)
        ASSERT_TRUE(stepsAsIcu(texts.next()));
    const unicode::Scalar none = unicode::nextScalar("");
    EXPECT_EQ(none.length, 0u);
    EXPECT_FALSE(none.wellFormed);
}
