#include "PelKit/Core/SafeNames.hpp"

namespace pelkit {

namespace {

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

// "/" and NUL are the two bytes a path component cannot hold: a NUL would end the path there,
// so "..%00" from a feed would still address the folder above.
std::string withoutSeparators(std::string_view text) {
    return replaceAll(replaceAll(text, "/", "_"), std::string_view("\0", 1), "_");
}

} // namespace

std::string safePathComponent(std::string_view text) {
    std::string component = replaceAll(withoutSeparators(text), "..", "_");
    // "" and "." name no folder of their own: the file below would land one level up, where
    // evicting it removes a whole version folder.
    if (component.empty() || component == ".") return "unknown";
    return component;
}

std::string safeFileName(std::string_view filename) {
    std::string name = withoutSeparators(filename);
    if (name.empty() || name == "." || name == "..") return "download.bin";
    return name;
}

} // namespace pelkit
