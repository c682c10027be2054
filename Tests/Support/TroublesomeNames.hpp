#pragma once

// Random names for the properties of escaped reports: up to 23 bytes, a quarter of them drawn from
// the bytes that make trouble (line breaks, escapes, UTF-8 lead and continuation bytes), the rest
// from any byte.

#include <random>
#include <string>

namespace pelsupport {

inline std::string troublesomeName(std::mt19937& random) {
    static const std::string tricky =
        "\n\r\t\x1b\\\x7f\x80\x85\xa8\xbf\xc2\xc0\xe0\xe2\xed\xef\xf0\xf4\xf5\xff/";
    std::string name;
    const int length = static_cast<int>(random() % 24);
    for (int i = 0; i < length; ++i) {
        const unsigned pick = random() % 4;
        name += pick == 0 ? tricky[random() % tricky.size()] : static_cast<char>(random() % 256);
    }
    return name;
}

} // namespace pelsupport
