#include "PelKit/Core/Removal.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <vector>

namespace pelkit {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, 0 when it is ill-formed, and
// the scalar it encodes.
std::size_t sequenceAt(std::string_view text, char32_t& scalar) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        scalar = lead;
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        scalar = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;  // overlong
        if (lead == 0xED) high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        scalar = lead & 0x07;
        if (lead == 0xF0) low = 0x90;  // overlong
        if (lead == 0xF4) high = 0x8F; // past U+10FFFF
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(i);
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
        scalar = (scalar << 6) | (b & 0x3F);
    }
    return length;
}

} // namespace

std::string escapedForReport(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t c = 0;
        const std::size_t length = sequenceAt(text, c);
        if (length == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
            text.remove_prefix(1);
            continue;
        }
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

std::string removalReport(const platform::LeftBehind& left) {
    const std::string path = escapedForReport(left.path.native());
    const std::string reason = escapedForReport(left.error.message());
    if (left.more > 0)
        return fmt::format("pelloran: could not remove {} more paths inside {} (the first: {})\n", left.more,
                           path, reason);
    return fmt::format("pelloran: could not remove {}: {}\n", path, reason);
}

bool removeAndReport(const std::filesystem::path& path) {
    try {
        const std::vector<platform::LeftBehind> left = platform::removeTree(path);
        for (const platform::LeftBehind& l : left)
            std::fputs(removalReport(l).c_str(), stderr);
        return left.empty();
    } catch (const std::exception&) {
        return false; // out of memory: what stays is tried again by the next clean-up
    }
}

} // namespace pelkit
