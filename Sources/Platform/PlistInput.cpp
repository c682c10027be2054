#include "Platform/PlistInput.hpp"

#include "Platform/Ascii.hpp"
#include "Platform/Endian.hpp"

#include "Platform/Plist.hpp"
#include "Platform/Unicode.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace platform::plistinput {
namespace {

bool startsWith(std::string_view s, size_t at, std::string_view prefix) {
    return s.size() - at >= prefix.size() && s.compare(at, prefix.size(), prefix) == 0;
}

// The encoding named by an XML declaration at the very start of the document, if any.
std::optional<std::string> declaredEncoding(std::string_view s) {
    if (!startsWith(s, 0, "<?xml")) return std::nullopt;
    const size_t end = s.find("?>");
    const std::string_view decl = s.substr(0, end);
    size_t at = decl.find("encoding");
    if (at == std::string_view::npos) return std::nullopt;
    at = decl.find_first_not_of(" \t\r\n", at + 8);
    if (at == std::string_view::npos || decl[at] != '=') return std::nullopt;
    at = decl.find_first_not_of(" \t\r\n", at + 1);
    if (at == std::string_view::npos || (decl[at] != '"' && decl[at] != '\'')) return std::nullopt;
    const size_t close = decl.find(decl[at], at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(decl.substr(at + 1, close - at - 1));
}

std::string toUtf8(std::string_view bytes, const char* encoding) {
    auto utf8 = unicode::fromEncoding(bytes, encoding);
    if (!utf8) throw PlistError("property list could not be parsed");
    return *std::move(utf8);
}

// ---- the shape of a binary property list ----

// The layout of a binary property list: an eight-byte header, the objects, the table of their
// offsets, and a trailer in the last 32 bytes.
constexpr size_t kBinaryHeader = 8;
constexpr size_t kTrailerSize = 32;

// Where the trailer keeps its fields, from its start; the numbers are big-endian.
struct Field {
    size_t at;
    size_t length;
};
namespace trailer {
constexpr Field offsetSize{6, 1}; // the width of one entry of the offset table
constexpr Field refSize{7, 1};    // the width of one object reference
constexpr Field objectCount{8, 8};
constexpr Field topObject{16, 8};
constexpr Field offsetTable{24, 8}; // where the offset table starts
} // namespace trailer

// An object starts with a marker: its kind in the high four bits, its count in the low four, or
// `countFollows` when an integer object after the marker holds the count.
namespace marker {
constexpr unsigned integer = 0x1;
constexpr unsigned asciiText = 0x5;
constexpr unsigned utf16Text = 0x6;
constexpr unsigned array = 0xA;
constexpr unsigned set = 0xC;
constexpr unsigned dictionary = 0xD;
constexpr unsigned countFollows = 0x0F;
constexpr unsigned widestCount = 3; // a count integer is at most 2^3 bytes wide
unsigned kind(unsigned char m) {
    return m >> 4;
}
unsigned low(unsigned char m) {
    return m & 0x0F;
}
} // namespace marker

PlistError malformed() {
    return PlistError("property list could not be parsed");
}
PlistError tooLarge() {
    return PlistError("property list nested too deeply or too large");
}

// The big-endian number of `n` bytes (1 to 8) at `at`; false, leaving `out`, when it is not inside `s`.
bool readNumber(std::string_view s, size_t at, size_t n, std::uint64_t& out) {
    if (n == 0 || n > 8 || at > s.size() || s.size() - at < n) return false;
    out = loadBigEndian(s, at, n);
    return true;
}

struct Trailer {
    size_t start = 0;
    size_t offsetSize = 0;
    size_t refSize = 0;
    std::uint64_t count = 0;
    std::uint64_t top = 0;
    std::uint64_t table = 0;
};

// The trailer, when its widths are 1 to 8 bytes and the offset table lies whole before it.
Trailer readTrailer(std::string_view s) {
    if (s.size() < kBinaryHeader + kTrailerSize) throw malformed();
    Trailer t;
    t.start = s.size() - kTrailerSize;
    t.offsetSize = static_cast<unsigned char>(s[t.start + trailer::offsetSize.at]);
    t.refSize = static_cast<unsigned char>(s[t.start + trailer::refSize.at]);
    readNumber(s, t.start + trailer::objectCount.at, trailer::objectCount.length, t.count);
    readNumber(s, t.start + trailer::topObject.at, trailer::topObject.length, t.top);
    readNumber(s, t.start + trailer::offsetTable.at, trailer::offsetTable.length, t.table);
    if (t.offsetSize == 0 || t.offsetSize > 8 || t.refSize == 0 || t.refSize > 8 || t.top >= t.count ||
        t.table > t.start || t.count > (t.start - t.table) / t.offsetSize)
        throw malformed();
    return t;
}

// Where the references of a container object lie: `n` of them from `first`.
struct Refs {
    size_t first = 0;
    std::uint64_t n = 0;
};

// The objects of one document, reached through its trailer. Nothing is read past the trailer's start.
class Objects {
public:
    Objects(std::string_view s, const Trailer& t) : s_(s), t_(t) {}

    // The references of a container object, or none for anything else. A text on the way is
    // looked at too: libplist aborts the process on one holding a NUL.
    Refs refsOf(std::uint64_t object) const {
        const size_t offset = offsetOf(object);
        const auto m = static_cast<unsigned char>(s_[offset]);
        const unsigned kind = marker::kind(m);
        if (kind != marker::asciiText && kind != marker::utf16Text && kind != marker::array &&
            kind != marker::set && kind != marker::dictionary)
            return {};
        size_t at = offset + 1;
        std::uint64_t n = countOf(m, at);
        if (kind == marker::asciiText || kind == marker::utf16Text) {
            checkText(at, n, kind == marker::asciiText ? 1 : 2); // 8-bit or UTF-16 code units
            return {};
        }
        if (kind == marker::dictionary) {
            if (n > std::numeric_limits<std::uint64_t>::max() / 2) throw malformed();
            n *= 2; // keys, then values
        }
        if (at > t_.start || n > (t_.start - at) / t_.refSize) throw malformed();
        return Refs{at, n};
    }

    // The object that reference `index` of `refs` names.
    std::uint64_t ref(const Refs& refs, std::uint64_t index) const {
        std::uint64_t object = 0;
        readNumber(s_, refs.first + index * t_.refSize, t_.refSize, object);
        return object;
    }

private:
    size_t offsetOf(std::uint64_t object) const {
        std::uint64_t offset = 0;
        readNumber(s_, t_.table + object * t_.offsetSize, t_.offsetSize, offset);
        if (offset >= t_.start) throw malformed();
        return offset;
    }

    // The count of the object whose marker is `m`; `at` moves past a count integer that follows it.
    std::uint64_t countOf(unsigned char m, size_t& at) const {
        std::uint64_t n = marker::low(m);
        if (n != marker::countFollows) return n;
        if (at >= t_.start) throw malformed();
        const auto intMarker = static_cast<unsigned char>(s_[at]);
        if (marker::kind(intMarker) != marker::integer || marker::low(intMarker) > marker::widestCount)
            throw malformed();
        const size_t bytes = size_t{1} << marker::low(intMarker);
        if (!readNumber(s_, at + 1, bytes, n)) throw malformed();
        at += 1 + bytes;
        return n;
    }

    // `n` code units of `unit` bytes from `at`, none of them NUL.
    void checkText(size_t at, std::uint64_t n, size_t unit) const {
        if (at > t_.start || n > (t_.start - at) / unit) throw malformed();
        for (size_t k = at; k < at + n * unit; k += unit) {
            if (s_[k] == '\0' && s_[k + unit - 1] == '\0') throw PlistError(kNulInText);
        }
    }

    std::string_view s_;
    Trailer t_;
};

// A depth-first walk from the top object with an explicit stack, measuring the height and the
// unfolded size of each object once.
class ShapeWalk {
public:
    ShapeWalk(const Objects& objects, std::uint64_t count, int maxDepth, std::uint32_t maxNodes)
        : objects_(objects), state_(count, 0), nodes_(count, 0), maxDepth_(maxDepth), maxNodes_(maxNodes) {}

    void run(std::uint64_t top) {
        path_.push_back(Frame{top, objects_.refsOf(top)});
        state_[top] = kOnPath;
        while (!path_.empty()) {
            Frame& f = path_.back();
            if (f.next == f.refs.n) {
                leave();
                continue;
            }
            const std::uint64_t child = objects_.ref(f.refs, f.next);
            ++f.next;
            visit(child);
        }
    }

private:
    // Per object: 0 unseen, kOnPath while on the current path, else kMeasured + its height.
    static constexpr std::uint16_t kOnPath = 1;
    static constexpr std::uint16_t kMeasured = 2;

    struct Frame {
        std::uint64_t object;
        Refs refs;
        std::uint64_t next = 0;
        int height = 1;
        std::uint64_t nodes = 1;
    };

    // The object on top has no references left: it is measured, and counts in its parent.
    void leave() {
        const Frame done = path_.back();
        state_[done.object] = static_cast<std::uint16_t>(kMeasured + done.height);
        nodes_[done.object] = static_cast<std::uint32_t>(done.nodes);
        path_.pop_back();
        if (path_.empty()) return;
        Frame& parent = path_.back();
        parent.height = std::max(parent.height, done.height + 1);
        parent.nodes += done.nodes;
        if (parent.nodes > maxNodes_) throw tooLarge();
    }

    // A reference of the object on top: measured already, or walked into now.
    void visit(std::uint64_t child) {
        if (child >= state_.size()) return;
        if (state_[child] == kOnPath) throw tooLarge(); // a cycle nests without end
        Frame& f = path_.back();
        if (state_[child] >= kMeasured) {
            f.height = std::max(f.height, state_[child] - kMeasured + 1);
            f.nodes += nodes_[child];
            if (static_cast<int>(path_.size()) - 1 + f.height > maxDepth_ || f.nodes > maxNodes_)
                throw tooLarge();
            return;
        }
        if (static_cast<int>(path_.size()) + 1 > maxDepth_) throw tooLarge();
        state_[child] = kOnPath;
        path_.push_back(Frame{child, objects_.refsOf(child)});
    }

    const Objects& objects_;
    std::vector<std::uint16_t> state_;
    std::vector<std::uint32_t> nodes_; // the unfolded size of each measured object
    std::vector<Frame> path_;
    const int maxDepth_;
    const std::uint32_t maxNodes_;
};

} // namespace

// Binary: the containers reachable from the top object, each measured once. The parser copies a
// shared object for every reference to it, so a small document of shared references unfolds into
// an exponential tree: the unfolded size is bounded too. A structure that cannot be walked is
// refused here, not left to the parser.
void checkBinaryShape(std::string_view s, int maxDepth, std::uint32_t maxNodes) {
    const Trailer t = readTrailer(s);
    if (t.count > maxNodes) throw tooLarge();
    const Objects objects(s, t);
    ShapeWalk(objects, t.count, maxDepth, maxNodes).run(t.top);
}

std::string xmlAsUtf8(std::string_view s) {
    if (startsWith(s, 0, "\xEF\xBB\xBF")) return std::string(s.substr(3));
    if (startsWith(s, 0, std::string_view("\xFF\xFE\0\0", 4))) return toUtf8(s.substr(4), "UTF-32LE");
    if (startsWith(s, 0, std::string_view("\0\0\xFE\xFF", 4))) return toUtf8(s.substr(4), "UTF-32BE");
    if (startsWith(s, 0, "\xFF\xFE")) return toUtf8(s.substr(2), "UTF-16LE");
    if (startsWith(s, 0, "\xFE\xFF")) return toUtf8(s.substr(2), "UTF-16BE");
    if (startsWith(s, 0, std::string_view("<\0?\0", 4))) return toUtf8(s, "UTF-16LE");
    if (startsWith(s, 0, std::string_view("\0<\0?", 4))) return toUtf8(s, "UTF-16BE");
    const auto encoding = declaredEncoding(s);
    if (!encoding || equalsIgnoringCase(*encoding, "UTF-8") || equalsIgnoringCase(*encoding, "UTF8"))
        return std::string(s);
    return unicode::fromEncoding(s, encoding->c_str()).value_or(std::string(s));
}

void checkXmlShape(std::string_view s, int maxDepth) {
    if (s.find('\0') != std::string_view::npos) throw PlistError(kNulInText);
    // Each construct that hides markup ends at its first possible end, so that no nesting the
    // parser sees is skipped here.
    const auto skipPast = [&](size_t from, std::string_view end) {
        const size_t at = s.find(end, from);
        return at == std::string_view::npos ? s.size() : at + end.size();
    };
    int depth = 0;
    size_t i = 0;
    while ((i = s.find('<', i)) != std::string_view::npos) {
        if (startsWith(s, i, "<!--")) {
            i = skipPast(i + 4, "-->");
        } else if (startsWith(s, i, "<![CDATA[")) {
            i = skipPast(i + 9, "]]>");
        } else if (startsWith(s, i, "<?")) {
            i = skipPast(i + 2, "?>");
        } else if (startsWith(s, i, "<!")) {
            i = skipPast(i + 2, ">");
        } else if (startsWith(s, i, "</")) {
            depth = std::max(0, depth - 1);
            i = skipPast(i + 2, ">");
        } else {
            // A start tag; only double quotes hide a '>', as in the parser. A '<' ends it early.
            size_t at = i + 1;
            char last = 0;
            while (at < s.size() && s[at] != '>' && s[at] != '<') {
                if (s[at] == '"') {
                    at = skipPast(at + 1, "\"");
                    last = '"';
                    continue;
                }
                last = s[at++];
            }
            if (last != '/' && ++depth > maxDepth) throw PlistError("property list nested too deeply");
            i = at;
        }
    }
}

} // namespace platform::plistinput
