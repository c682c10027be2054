/*
 * UTF-8 helpers built on a strict decoder, nextScalar, that validation, escaping, trimming and
 * repair step through. ICU supplies character properties, case mapping, NFC, conversion from other
 * encodings and grapheme segmentation. Segmentation goes through one thread-local character break
 * iterator, reached by forEachGrapheme and withCharacterBreaker. Each of these opens a UTF-8 UText
 * over the caller's bytes, so break positions are byte offsets into that text. All-ASCII input
 * takes byte-wise paths, and when no break iterator can be built, segmentation falls back to one
 * character per scalar.
 */
#include "Platform/Unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

namespace platform::unicode {

namespace {

// Only the ASCII range A to Z; lowercase uses it on its ASCII path.
bool asciiUpper(char c) {
    return c >= 'A' && c <= 'Z';
}

// Each unassigned or ill-formed sequence becomes U+FFFD (ICU's own substitute is U+001A in some
// encodings).
void replaceWithFffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                     UConverterCallbackReason reason, UErrorCode* status) {
    if (reason > UCNV_IRREGULAR) return; // reset, close, clone
    static const UChar replacement = 0xFFFD;
    *status = U_ZERO_ERROR;
    // Clearing the error first lets the conversion go on instead of stopping here; the single
    // U+FFFD is written in place of the offending bytes.
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, status);
}

// Character break iterators are costly to build, so each thread keeps one.
icu::BreakIterator* characterBreaker() {
    // The lambda runs once per thread. If building the iterator fails, that thread keeps a null
    // pointer, so every caller checks for null.
    thread_local std::unique_ptr<icu::BreakIterator> breaker = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    return breaker.get();
}

// Calls `emit(begin, end)` with the byte range of each grapheme cluster.
template <class Emit> void forEachGrapheme(std::string_view text, Emit&& emit) {
    if (text.empty()) return;
    if (isAscii(text)) {
        // In ASCII only CR LF forms a cluster of more than one character.
        for (std::size_t i = 0; i < text.size();) {
            // "a\r\nb" gives the ranges (0,1), (1,3) and (3,4).
            std::size_t len = (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            emit(i, i + len);
            i += len;
        }
        return;
    }
    icu::BreakIterator* breaker = characterBreaker();
    UErrorCode status = U_ZERO_ERROR;
    UText ut = UTEXT_INITIALIZER;
    utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &status);
    if (breaker != nullptr && U_SUCCESS(status)) breaker->setText(&ut, status);
    if (breaker == nullptr || U_FAILURE(status)) {
        // No break data: fall back to one cluster per scalar rather than fail.
        utext_close(&ut);
        for (std::size_t i = 0; i < text.size();) {
            // For non-empty text nextScalar always returns a length of at least 1, so the loop
            // advances; each ill-formed subpart becomes a cluster of its own.
            const std::size_t length = nextScalar(text.substr(i)).length;
            emit(i, i + length);
            i += length;
        }
        return;
    }
    // UTF-8 UText native indices are byte offsets into `text`.
    int32_t start = breaker->first();
    // Each boundary after the first closes one cluster that starts at the previous boundary.
    for (int32_t end = breaker->next(); end != icu::BreakIterator::DONE; end = breaker->next()) {
        emit(static_cast<std::size_t>(start), static_cast<std::size_t>(end));
        start = end;
    }
    // The UText is closed only after the walk, since the iterator reads the text through it.
    utext_close(&ut);
}

// Runs `walk(breaker)` with this thread's character breaker over `text` (at most INT32_MAX bytes);
// false when ICU cannot segment it.
template <class Walk> bool withCharacterBreaker(std::string_view text, Walk&& walk) {
    // This is the same per-thread iterator that forEachGrapheme uses. setText resets it, so `walk`
    // must not start another segmentation on this thread.
    icu::BreakIterator* breaker = characterBreaker();
    if (breaker == nullptr) return false;
    UErrorCode status = U_ZERO_ERROR;
    UText ut = UTEXT_INITIALIZER;
    utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_SUCCESS(status)) breaker->setText(&ut, status);
    if (U_FAILURE(status)) {
        utext_close(&ut);
        return false;
    }
    walk(*breaker);
    utext_close(&ut);
    return true;
}

bool isContinuationByte(char c) {
    // Continuation bytes have the bit pattern 10xxxxxx, that is 0x80 to 0xBF.
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// ICU's break positions are 32-bit: beyond that, only the part next to the end that is walked from
// is looked at, cut at a scalar boundary.
constexpr std::size_t kMaxSegmented = static_cast<std::size_t>(INT32_MAX);

icu::UnicodeString toIcu(std::string_view text) {
    // Converts the whole text to ICU's UTF-16; ICU's fromUTF8 turns ill-formed sequences into
    // U+FFFD.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string fromIcu(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

void normalizeInPlace(icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    // The NFC instance is ICU's shared object and is not owned here. On any failure the text is
    // left as it was.
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return;
    icu::UnicodeString composed = normalizer->normalize(text, status);
    if (U_SUCCESS(status)) text = std::move(composed);
}

} // namespace

// Any byte of 0x80 or above belongs to a multi-byte sequence or is a stray byte.
bool isAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

Scalar nextScalar(std::string_view text) {
    constexpr char32_t kReplacement = 0xFFFD;
    // Only empty text gives length 0, so callers loop while the text is not empty.
    if (text.empty()) return {kReplacement, 0, false};
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length = 0;
    char32_t value = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, and leads of 0xF5 and above would
    // pass U+10FFFF; both fall to the one-byte ill-formed case below.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;  // overlong
        if (lead == 0xED) high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;  // overlong
        if (lead == 0xF4) high = 0x8F; // past U+10FFFF
    } else {
        return {kReplacement, 1, false};
    }
    // The sequence ends at the first byte that cannot continue it; that byte starts the next step.
    for (std::size_t i = 1; i < length; ++i) {
        // A cut-off sequence spans the lead and the valid continuations read so far: "\xE2\x82" at
        // the end gives i = 2.
        if (i == text.size()) return {kReplacement, i, false};
        const unsigned char b = byte(i);
        // Only the second byte has a narrowed range. For "\xED\xA0\x80", 0xA0 is above 0x9F, so
        // the step is the lead alone; 0xA0 and 0x80 then fail as leads, one byte each.
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return {kReplacement, i, false};
        // Six payload bits per byte. For E2 82 AC: 0x2, then (0x2 << 6) | 0x02 = 0x82, then (0x82
        // << 6) | 0x2C = 0x20AC.
        value = (value << 6) | (b & 0x3F);
    }
    return {value, length, true};
}

bool hasControlCharacter(std::string_view text) {
    while (!text.empty()) {
        const Scalar scalar = nextScalar(text);
        const char32_t c = scalar.value;
        // Ill-formed steps never count. A C1 control counts only when decoded from two well-formed
        // bytes, so a lone 0x85 byte is not one.
        if (scalar.wellFormed && (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F))) return true;
        text.remove_prefix(scalar.length);
    }
    return false;
}

bool isValidUtf8(std::string_view text) {
    while (!text.empty()) {
        // When no byte of an 8-byte block has its high bit set, all eight are ASCII and are
        // skipped at once. memcpy avoids an unaligned load, and the mask is the same in every
        // byte, so byte order does not matter.
        if (text.size() >= 8) {
            std::uint64_t block;
            std::memcpy(&block, text.data(), 8);
            if ((block & 0x8080808080808080ULL) == 0) {
                text.remove_prefix(8);
                continue;
            }
        }
        const Scalar scalar = nextScalar(text);
        if (!scalar.wellFormed) return false;
        text.remove_prefix(scalar.length);
    }
    return true;
}

std::string toValidUtf8(std::string_view text) {
    // ASCII is always well-formed and is returned as a copy.
    if (isAscii(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Scalar scalar = nextScalar(text);
        if (scalar.wellFormed)
            out.append(text.substr(0, scalar.length));
        else
            out += "\xEF\xBF\xBD";
        text.remove_prefix(scalar.length);
    }
    return out;
}

std::optional<std::string> fromEncoding(std::string_view bytes, const char* encoding) {
    // ICU takes int32_t lengths, so longer input is refused rather than truncated.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    const auto length = static_cast<int32_t>(bytes.size());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(encoding, &status), &ucnv_close);
    if (U_FAILURE(status) || !converter) return std::nullopt;
    ucnv_setToUCallBack(converter.get(), replaceWithFffd, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // First pass: a null zero-length buffer makes ICU report the UTF-16 length it needs, and
    // U_BUFFER_OVERFLOW_ERROR is the expected result.
    const int32_t needed = ucnv_toUChars(converter.get(), nullptr, 0, bytes.data(), length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    status = U_ZERO_ERROR;
    // Resets the converter between the two passes so a stateful encoding decodes the second pass
    // from its initial state.
    ucnv_resetToUnicode(converter.get());
    std::u16string wide(static_cast<std::size_t>(needed), u'\0');
    ucnv_toUChars(converter.get(), reinterpret_cast<UChar*>(wide.data()), needed, bytes.data(), length,
                  &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    // The read-only aliasing constructor (false means not NUL-terminated) wraps `wide` for the
    // UTF-8 conversion.
    icu::UnicodeString(false, reinterpret_cast<const UChar*>(wide.data()), needed).toUTF8String(out);
    return out;
}

std::vector<std::string_view> graphemes(std::string_view text) {
    std::vector<std::string_view> out;
    forEachGrapheme(
        text, [&](std::size_t begin, std::size_t end) { out.push_back(text.substr(begin, end - begin)); });
    return out;
}

std::size_t graphemeCount(std::string_view text) {
    std::size_t count = 0;
    // Counts clusters without building any views.
    forEachGrapheme(text, [&](std::size_t, std::size_t) { ++count; });
    return count;
}

std::optional<char32_t> firstScalar(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // An ill-formed start yields U+FFFD, not nothing.
    return nextScalar(text).value;
}

bool isNumeric(char32_t c) {
    // The ASCII shortcuts give the same answer as the ICU property lookups for these characters.
    if (c < 0x80) return c >= '0' && c <= '9';
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isAlphabetic(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool isWhiteSpace(char32_t c) {
    // '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string lowercase(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (asciiUpper(c)) c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    icu::UnicodeString u = toIcu(text);
    // The root locale gives untailored case mapping.
    u.toLower(icu::Locale::getRoot());
    return fromIcu(u);
}

std::string nfc(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    icu::UnicodeString u = toIcu(text);
    normalizeInPlace(u);
    return fromIcu(u);
}

std::string toLowerNFC(std::string_view text) {
    // ASCII text is already in NFC, so lowercasing alone is enough.
    if (isAscii(text)) return lowercase(text);
    icu::UnicodeString u = toIcu(text);
    // Lowercasing comes first because case mapping can produce decomposed output, such as "İ"
    // becoming "i" followed by U+0307, which NFC then composes where possible.
    u.toLower(icu::Locale::getRoot());
    normalizeInPlace(u);
    return fromIcu(u);
}

std::string trim(std::string_view text) {
    // Texts past INT32_MAX bytes come back as they are.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(text);
    // Ill-formed bytes are never blank, so they stop the trimming and are kept.
    const auto isBlank = [](const Scalar& scalar) { return scalar.wellFormed && isWhiteSpace(scalar.value); };
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Scalar scalar = nextScalar(text.substr(begin));
        if (!isBlank(scalar)) break;
        begin += scalar.length;
    }
    // One walk forward finds the end too: a step taken backwards would need a second reader.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        const Scalar scalar = nextScalar(text.substr(i));
        i += scalar.length;
        // `end` moves past each non-blank step: for "  a b  ", begin is 2 and end is 5, giving "a
        // b".
        if (!isBlank(scalar)) end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string lastCharacters(std::string_view text, std::size_t n) {
    if (n == 0 || text.empty()) return {};
    if (isAscii(text)) {
        std::size_t begin = text.size();
        for (std::size_t count = 0; count < n && begin > 0; ++count)
            begin -= (begin >= 2 && text[begin - 1] == '\n' && text[begin - 2] == '\r') ? 2 : 1;
        return std::string(text.substr(begin));
    }
    std::string_view tail = text;
    if (tail.size() > kMaxSegmented) {
        // Keeps the last INT32_MAX bytes, then drops leading continuation bytes so the tail starts
        // at a lead byte.
        tail = tail.substr(tail.size() - kMaxSegmented);
        while (!tail.empty() && isContinuationByte(tail.front()))
            tail.remove_prefix(1);
    }
    std::size_t begin = tail.size();
    bool segmented = withCharacterBreaker(tail, [&](icu::BreakIterator& breaker) {
        // last() stands at the end of the text, and each previous() moves back one cluster.
        // Reaching the start early returns the whole tail.
        int32_t pos = breaker.last();
        for (std::size_t count = 0; count < n; ++count) {
            int32_t previous = breaker.previous();
            if (previous == icu::BreakIterator::DONE) break;
            pos = previous;
        }
        begin = static_cast<std::size_t>(pos);
    });
    if (!segmented) {
        // No break data: one character per scalar.
        const auto* bytes = reinterpret_cast<const uint8_t*>(tail.data());
        // U8_BACK_1 moves `i` back by one code point within the bytes.
        int32_t i = static_cast<int32_t>(tail.size());
        for (std::size_t count = 0; count < n && i > 0; ++count)
            U8_BACK_1(bytes, 0, i);
        begin = static_cast<std::size_t>(i);
    }
    return std::string(tail.substr(begin));
}

std::string firstCharacters(std::string_view text, std::size_t n) {
    if (n == 0 || text.empty()) return {};
    if (isAscii(text)) {
        std::size_t end = 0;
        for (std::size_t count = 0; count < n && end < text.size(); ++count)
            end += (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
        return std::string(text.substr(0, end));
    }
    std::string_view head = text;
    if (head.size() > kMaxSegmented) {
        // Keeps the first INT32_MAX bytes and drops trailing continuation bytes.
        head = head.substr(0, kMaxSegmented);
        while (!head.empty() && isContinuationByte(head.back()))
            head.remove_suffix(1);
    }
    std::size_t end = 0;
    bool segmented = withCharacterBreaker(head, [&](icu::BreakIterator& breaker) {
        int32_t pos = breaker.first();
        for (std::size_t count = 0; count < n; ++count) {
            // Each next() moves forward one cluster; DONE at the end leaves `pos` at the text's
            // end.
            int32_t next = breaker.next();
            if (next == icu::BreakIterator::DONE) break;
            pos = next;
        }
        end = static_cast<std::size_t>(pos);
    });
    if (!segmented) {
        for (std::size_t count = 0; count < n && end < head.size(); ++count)
            end += nextScalar(head.substr(end)).length;
    }
    return std::string(head.substr(0, end));
}

std::string escapedForReport(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Scalar scalar = nextScalar(text);
        const char32_t c = scalar.value;
        if (!scalar.wellFormed) {
            // Each byte of an ill-formed subpart gets its own escape: a cut-off "\xE2\x82" becomes
            // "\xe2\x82".
            for (char byte : text.substr(0, scalar.length))
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(byte));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            // The remaining C0 controls and DEL appear as two hex digits, so ESC becomes "\x1b".
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
            out.append(text.substr(0, scalar.length));
        }
        text.remove_prefix(scalar.length);
    }
    return out;
}

} // namespace platform::unicode
