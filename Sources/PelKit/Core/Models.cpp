/*
 * Maps the model enums to and from their texts, gives each error code its class, builds PelError's
 * description text and converts InstalledApp to and from JSON. Each text table is indexed by the
 * enum's underlying value. Its entries must line up with the matching kAll… case array, because
 * lookup pairs cases[i] with table[i]. Parsing text is a linear exact-match scan. Each JSON
 * decoder throws platform::JsonDecodeError on a wrong type, an unknown text or a bad URL.
 */
#include "PelKit/Core/Models.hpp"

#include <fmt/format.h>

#include <array>

namespace pelkit {
namespace {

// Entry i must be the text of the case whose value is i, which is also position i of
// kAllAppSources. The size comes from the case array, so a missing text is left as an empty
// string_view.
constexpr std::array<std::string_view, kAllAppSources.size()> kAppSourceRaw{"homebrew", "sparkle",
                                                                            "macAppStore", "none"};
constexpr std::array<std::string_view, kAllOutcomes.size()> kOutcomeRaw{"upToDate", "outdated", "unresolved",
                                                                        "unsupported", "error"};
constexpr std::array<std::string_view, kAllErrorCodes.size()> kErrorCodeRaw{"NET_TIMEOUT",
                                                                            "NET_HTTP_5XX",
                                                                            "NET_DNS",
                                                                            "NET_RATE_LIMITED",
                                                                            "SRC_FEED_MALFORMED",
                                                                            "SRC_FEED_STALE",
                                                                            "SRC_FEED_404",
                                                                            "SRC_VERSION_REGRESSION",
                                                                            "SRC_HASH_MISMATCH",
                                                                            "SRC_NO_MATCH",
                                                                            "ENV_APP_RUNNING",
                                                                            "ENV_NOT_WRITABLE",
                                                                            "ENV_DISK_FULL",
                                                                            "ENV_MOUNT_FAILED",
                                                                            "SEC_TEAMID_MISMATCH",
                                                                            "SEC_SIGNATURE_INVALID",
                                                                            "SEC_BUNDLEID_CHANGED",
                                                                            "UNS_PKG",
                                                                            "UNS_MAS",
                                                                            "UNS_ARCHIVE_FORMAT",
                                                                            "INT_UNEXPECTED"};
// ErrorClass texts are indexed the same way, by value and in kAllErrorClasses order.
constexpr std::array<std::string_view, kAllErrorClasses.size()> kErrorClassRaw{
    "transient", "sourceDefect", "localEnv", "safety", "unsupported", "internalBug"};

// The class of each code, in code order.
constexpr std::array<ErrorClass, kAllErrorCodes.size()> kClassTable{
    ErrorClass::transient,    ErrorClass::transient,    ErrorClass::transient,    ErrorClass::transient,
    ErrorClass::sourceDefect, ErrorClass::sourceDefect, ErrorClass::sourceDefect, ErrorClass::sourceDefect,
    ErrorClass::sourceDefect, ErrorClass::sourceDefect, ErrorClass::localEnv,     ErrorClass::localEnv,
    ErrorClass::localEnv,     ErrorClass::localEnv,     ErrorClass::safety,       ErrorClass::safety,
    ErrorClass::safety,       ErrorClass::unsupported,  ErrorClass::unsupported,  ErrorClass::unsupported,
    ErrorClass::internalBug};

// A table sized by its case list but given fewer texts would hold empty ones.
template <size_t N> constexpr bool everyTextGiven(const std::array<std::string_view, N>& table) {
    for (auto text : table) {
        if (text.empty()) return false;
    }
    return true;
}
// This runs at compile time, so a table with too few texts stops the build. It does not check
// order or duplicate texts.
static_assert(everyTextGiven(kAppSourceRaw) && everyTextGiven(kOutcomeRaw) && everyTextGiven(kErrorCodeRaw) &&
              everyTextGiven(kErrorClassRaw));

// Returns the case at the first index whose text equals raw exactly, case included. For example,
// "Homebrew" gives nullopt, not AppSource::homebrew.
template <class E, size_t N>
std::optional<E> lookup(const std::array<E, N>& cases, const std::array<std::string_view, N>& table,
                        std::string_view raw) {
    for (size_t i = 0; i < N; ++i) {
        if (table[i] == raw) return cases[i];
    }
    return std::nullopt;
}

// Quoted text as the generic rendering writes it.
std::string swiftQuoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\'':
            out += "\\'";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += fmt::format("\\u{{{:X}}}", c);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out += "\"";
    return out;
}

} // namespace

// The enum value is used directly as an index, so the result is defined only for the declared
// cases.
std::string_view rawValue(AppSource v) {
    return kAppSourceRaw[static_cast<size_t>(v)];
}
std::string_view rawValue(Outcome v) {
    return kOutcomeRaw[static_cast<size_t>(v)];
}
std::string_view rawValue(ErrorCode v) {
    return kErrorCodeRaw[static_cast<size_t>(v)];
}
std::string_view rawValue(ErrorClass v) {
    return kErrorClassRaw[static_cast<size_t>(v)];
}
// An exit code's raw value is its underlying integer.
std::int32_t rawValue(ExitCode v) {
    return static_cast<std::int32_t>(v);
}

template <> std::optional<AppSource> fromRawValue<AppSource>(std::string_view raw) {
    return lookup(kAllAppSources, kAppSourceRaw, raw);
}
template <> std::optional<Outcome> fromRawValue<Outcome>(std::string_view raw) {
    return lookup(kAllOutcomes, kOutcomeRaw, raw);
}
template <> std::optional<ErrorCode> fromRawValue<ErrorCode>(std::string_view raw) {
    return lookup(kAllErrorCodes, kErrorCodeRaw, raw);
}
template <> std::optional<ErrorClass> fromRawValue<ErrorClass>(std::string_view raw) {
    return lookup(kAllErrorClasses, kErrorClassRaw, raw);
}

// Scans kAllExitCodes for an equal integer; any integer not in that list gives nullopt.
std::optional<ExitCode> exitCodeFromRawValue(std::int32_t raw) {
    for (auto code : kAllExitCodes) {
        if (rawValue(code) == raw) return code;
    }
    return std::nullopt;
}

// kClassTable holds one class per code in code order. Index 10, ENV_APP_RUNNING, falls in the
// third group, positions 10 to 13, so it is localEnv.
ErrorClass klass(ErrorCode code) {
    return kClassTable[static_cast<size_t>(code)];
}
// Only the transient class is retryable, which in the table means the four NET_ codes.
bool retryable(ErrorClass c) {
    return c == ErrorClass::transient;
}

void to_json(Json& j, AppSource v) {
    j = std::string(rawValue(v));
}
void from_json(const Json& j, AppSource& v) {
    // "(value)" stands as the key path, since a bare enum value has no field name of its own. An
    // unknown text is quoted in the message.
    if (!j.is_string()) throw platform::JsonDecodeError("(value)", "expected a string");
    auto parsed = fromRawValue<AppSource>(j.get<std::string>());
    if (!parsed)
        throw platform::JsonDecodeError("(value)", "unknown source \"" + j.get<std::string>() + "\"");
    v = *parsed;
}
void to_json(Json& j, ErrorCode v) {
    j = std::string(rawValue(v));
}
void from_json(const Json& j, ErrorCode& v) {
    // Rejects a non-string, and a string that is not one of the kErrorCodeRaw texts, the same way
    // AppSource is decoded.
    if (!j.is_string()) throw platform::JsonDecodeError("(value)", "expected a string");
    auto parsed = fromRawValue<ErrorCode>(j.get<std::string>());
    if (!parsed)
        throw platform::JsonDecodeError("(value)", "unknown error code \"" + j.get<std::string>() + "\"");
    v = *parsed;
}

// describe() runs here so what() has text right after construction.
PelError::PelError(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {
    describe();
}

// The lvalue setters change the error in place and return it for chaining. Each calls describe()
// again, since the description includes this field.
PelError& PelError::forBundle(std::optional<std::string> bundleID) & {
    bundleID_ = std::move(bundleID);
    describe();
    return *this;
}

// On a temporary, the same setter runs and the result is moved out, so PelError(code,
// msg).forBundle(id) yields a value rather than a dangling reference.
PelError PelError::forBundle(std::optional<std::string> bundleID) && {
    return std::move(forBundle(std::move(bundleID)));
}

PelError& PelError::fromSource(std::optional<AppSource> source) & {
    source_ = source;
    describe();
    return *this;
}

PelError PelError::fromSource(std::optional<AppSource> source) && {
    return std::move(fromSource(source));
}

PelError& PelError::fixableByOverride(bool overrideCanFix) & {
    overrideCanFix_ = overrideCanFix;
    describe();
    return *this;
}

PelError PelError::fixableByOverride(bool overrideCanFix) && {
    return std::move(fixableByOverride(overrideCanFix));
}

// what() hands out a pointer into this text, so every setter keeps it current.
void PelError::describe() {
    // For NET_TIMEOUT with message x and no other fields, this gives: PelError(code:
    // PelKit.ErrorCode.NET_TIMEOUT, bundleID: nil, source: nil, message: "x", overrideCanFix:
    // false).
    description_ = "PelError(code: PelKit.ErrorCode.";
    description_ += rawValue(code_);
    description_ += ", bundleID: ";
    description_ += bundleID_ ? "Optional(" + swiftQuoted(*bundleID_) + ")" : "nil";
    description_ += ", source: ";
    description_ += source_ ? "Optional(PelKit.AppSource." + std::string(rawValue(*source_)) + ")" : "nil";
    description_ += ", message: " + swiftQuoted(message_);
    description_ += ", overrideCanFix: ";
    description_ += overrideCanFix_ ? "true" : "false";
    description_ += ")";
}

// For example, code NET_DNS with message "lookup failed" gives "[NET_DNS] lookup failed".
std::string displayText(const PelError& e) {
    return "[" + std::string(rawValue(e.code())) + "] " + e.message();
}

// An optional field that is absent is left out rather than written as null. The two booleans and
// archs are always written, and URLs are written as their text.
Json toJson(const InstalledApp& app) {
    Json j = Json::object();
    j["path"] = app.path.text();
    j["bundleID"] = app.bundleID;
    j["name"] = app.name;
    if (app.shortVersion) j["shortVersion"] = *app.shortVersion;
    if (app.buildVersion) j["buildVersion"] = *app.buildVersion;
    if (app.executable) j["executable"] = *app.executable;
    if (app.minSystemVersion) j["minSystemVersion"] = *app.minSystemVersion;
    if (app.sparkleFeedURL) j["sparkleFeedURL"] = app.sparkleFeedURL->text();
    j["isMacAppStore"] = app.isMacAppStore;
    j["isAppleOwned"] = app.isAppleOwned;
    if (app.teamID) j["teamID"] = *app.teamID;
    j["archs"] = app.archs;
    return j;
}

namespace {

// A missing or non-string field fails inside requireString. Text that Url::parse rejects throws
// with the field name as the key.
Url requireUrl(const Json& j, const std::string& key) {
    std::string text = platform::json::requireString(j, key);
    auto url = Url::parse(text);
    if (!url) throw platform::JsonDecodeError(key, "invalid URL");
    return *url;
}

// An absent field gives nullopt, but text that is present and does not parse throws rather than
// being dropped.
std::optional<Url> optionalUrl(const Json& j, const std::string& key) {
    auto text = platform::json::optionalString(j, key);
    if (!text) return std::nullopt;
    auto url = Url::parse(*text);
    if (!url) throw platform::JsonDecodeError(key, "invalid URL");
    return url;
}

} // namespace

// Reads back what toJson writes. The first field that is missing or has the wrong type throws, so
// no partly filled app is returned.
InstalledApp installedAppFromJson(const Json& j) {
    namespace pj = platform::json;
    pj::requireObject(j, "");
    InstalledApp app;
    app.path = requireUrl(j, "path");
    app.bundleID = pj::requireString(j, "bundleID");
    app.name = pj::requireString(j, "name");
    app.shortVersion = pj::optionalString(j, "shortVersion");
    app.buildVersion = pj::optionalString(j, "buildVersion");
    app.executable = pj::optionalString(j, "executable");
    app.minSystemVersion = pj::optionalString(j, "minSystemVersion");
    app.sparkleFeedURL = optionalUrl(j, "sparkleFeedURL");
    app.isMacAppStore = pj::requireBool(j, "isMacAppStore");
    app.isAppleOwned = pj::requireBool(j, "isAppleOwned");
    app.teamID = pj::optionalString(j, "teamID");
    app.archs = pj::requireStringArray(j, "archs");
    return app;
}

} // namespace pelkit
