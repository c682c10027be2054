#pragma once

#include <string>
#include <string_view>

// Byte-wise text helpers for protocol words, file names and tool output: only ASCII letters fold,
// every other byte (UTF-8 included) stays as it is. Unicode-aware forms are in Unicode.hpp.
namespace platform {

constexpr char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string asciiLower(std::string_view text);

// Equal but for the case of ASCII letters.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// `text` without the leading and/or trailing bytes that are in `chars`.
std::string_view trimStart(std::string_view text, std::string_view chars);
std::string_view trimEnd(std::string_view text, std::string_view chars);
std::string_view trim(std::string_view text, std::string_view chars);

// The text after the last "." of a file name, as written (no case folding), or "" where there is
// none. A leading dot starts no extension (".app" has none), and a "/" is not looked for: pass
// one path component ("a.b/c" gives "b/c"). The result points into `name`.
std::string_view fileExtension(std::string_view name);

} // namespace platform
