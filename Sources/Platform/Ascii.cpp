/*
 * Implements the byte-wise helpers declared in the header: case is folded and compared one byte at
 * a time, while trimming and extension lookup return views into the caller's text rather than
 * copies.
 */
#include "Platform/Ascii.hpp"

#include <algorithm>

namespace platform {

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = asciiLower(c);
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

std::string_view trimStart(std::string_view text, std::string_view chars) {
    const std::size_t first = text.find_first_not_of(chars);
    // When `text` is empty or made only of bytes in `chars`, the result is an empty view.
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::string_view trimEnd(std::string_view text, std::string_view chars) {
    const std::size_t last = text.find_last_not_of(chars);
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

// For example, trim("  ab ", " ") gives "ab".
std::string_view trim(std::string_view text, std::string_view chars) {
    return trimEnd(trimStart(text, chars), chars);
}

std::string_view fileExtension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // A name ending in "." gives "" through the substr.
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

} // namespace platform
