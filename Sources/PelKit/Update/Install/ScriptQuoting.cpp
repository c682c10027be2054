/*
 * Each function copies its input one character at a time, changing only the few characters its
 * target syntax treats as special.
 */
#include "PelKit/Update/Install/ScriptQuoting.hpp"

namespace pelkit {

std::string shellQuote(std::string_view path) {
    std::string out;
    out.reserve(path.size() + 2);
    out += '\'';
    for (char c : path) {
        // A quote cannot appear inside single quotes, so it closes them, adds an escaped quote and
        // reopens: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string appleScriptEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

} // namespace pelkit
