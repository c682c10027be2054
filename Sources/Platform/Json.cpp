/*
 * Field readers over nlohmann::json at three levels of strictness. The require* readers throw
 * JsonDecodeError for a missing key or a wrong type. The optional* readers treat a missing key or
 * null as absent but still throw for a wrong type. The loose* readers return absent for anything
 * unexpected. Error texts carry a dotted key path built with joinPath ("(root)" for an empty
 * path), and integer reads refuse unsigned values above INT64_MAX.
 */
#include "Platform/Json.hpp"

namespace platform::json {
namespace {

// Returns null for a container that is no object, so optional and loose reads on a non-object give
// absent instead of throwing.
const Json* find(const Json& obj, const std::string& key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// A container that is no object is reported at the container's own path; a missing key is reported
// at the joined path, e.g. path "a" with key "b" gives "a.b".
const Json& require(const Json& obj, const std::string& key, const std::string& path) {
    if (!obj.is_object()) throw JsonDecodeError(path.empty() ? "(root)" : path, "expected an object");
    const Json* v = find(obj, key);
    if (!v) throw JsonDecodeError(joinPath(path, key), "missing key");
    return *v;
}

[[noreturn]] void wrongType(const std::string& path, const std::string& key, const char* want) {
    throw JsonDecodeError(joinPath(path, key), std::string("expected ") + want);
}

bool isInteger(const Json& v) {
    return v.is_number_integer();
}

// nlohmann keeps large non-negative numbers as unsigned. A value such as 2^63 would turn negative
// when cast, so it is refused as a wrong type; negative numbers are read as signed.
std::int64_t asInt(const Json& v, const std::string& path, const std::string& key) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) wrongType(path, key, "a 64-bit integer");
        return static_cast<std::int64_t>(u);
    }
    return v.get<std::int64_t>();
}

} // namespace

// ("", "x") gives "x"; ("a.b", "c") gives "a.b.c".
std::string joinPath(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
}

const Json& requireObject(const Json& j, const std::string& path) {
    if (!j.is_object()) throw JsonDecodeError(path.empty() ? "(root)" : path, "expected an object");
    return j;
}

std::string requireString(const Json& obj, const std::string& key, const std::string& path) {
    const Json& v = require(obj, key, path);
    if (!v.is_string()) wrongType(path, key, "a string");
    return v.get<std::string>();
}

bool requireBool(const Json& obj, const std::string& key, const std::string& path) {
    const Json& v = require(obj, key, path);
    if (!v.is_boolean()) wrongType(path, key, "a boolean");
    return v.get<bool>();
}

std::int64_t requireInt(const Json& obj, const std::string& key, const std::string& path) {
    const Json& v = require(obj, key, path);
    if (!isInteger(v)) wrongType(path, key, "an integer");
    return asInt(v, path, key);
}

double requireNumber(const Json& obj, const std::string& key, const std::string& path) {
    const Json& v = require(obj, key, path);
    if (!v.is_number()) wrongType(path, key, "a number");
    // get<double> converts integers as well, so 3 reads as 3.0; integers beyond 2^53 may lose
    // precision.
    return v.get<double>();
}

std::vector<std::string> requireStringArray(const Json& obj, const std::string& key,
                                            const std::string& path) {
    const Json& v = require(obj, key, path);
    if (!v.is_array()) wrongType(path, key, "an array of strings");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        // The element's index goes into the key, so key "tags" at path "cfg" reports
        // "cfg.tags[2]".
        if (!v[i].is_string()) wrongType(path, key + "[" + std::to_string(i) + "]", "a string");
        out.push_back(v[i].get<std::string>());
    }
    return out;
}

std::optional<std::string> optionalString(const Json& obj, const std::string& key, const std::string& path) {
    const Json* v = find(obj, key);
    // An explicit null reads like a missing key.
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) wrongType(path, key, "a string");
    return v->get<std::string>();
}

std::optional<bool> optionalBool(const Json& obj, const std::string& key, const std::string& path) {
    const Json* v = find(obj, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_boolean()) wrongType(path, key, "a boolean");
    return v->get<bool>();
}

std::optional<std::int64_t> optionalInt(const Json& obj, const std::string& key, const std::string& path) {
    const Json* v = find(obj, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!isInteger(*v)) wrongType(path, key, "an integer");
    return asInt(*v, path, key);
}

std::optional<double> optionalNumber(const Json& obj, const std::string& key, const std::string& path) {
    const Json* v = find(obj, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_number()) wrongType(path, key, "a number");
    return v->get<double>();
}

std::optional<std::vector<std::string>> optionalStringArray(const Json& obj, const std::string& key,
                                                            const std::string& path) {
    const Json* v = find(obj, key);
    if (!v || v->is_null()) return std::nullopt;
    // Reads the key again through the strict reader, which throws for a non-array or a non-string
    // element. A container that is no object already gave absent above.
    return requireStringArray(obj, key, path);
}

std::optional<std::string> looseString(const Json& obj, const std::string& key) {
    const Json* v = find(obj, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> looseBool(const Json& obj, const std::string& key) {
    const Json* v = find(obj, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::int64_t> looseInt(const Json& obj, const std::string& key) {
    const Json* v = find(obj, key);
    if (!v || !isInteger(*v)) return std::nullopt;
    // A value out of range is absent here, where the strict readers throw.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return v->is_number_unsigned() ? static_cast<std::int64_t>(v->get<std::uint64_t>())
                                   : v->get<std::int64_t>();
}

std::optional<double> looseNumber(const Json& obj, const std::string& key) {
    const Json* v = find(obj, key);
    // Integers are accepted as well and come back as doubles.
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

// The pointer points into `obj` and stays valid only as long as that element exists.
const Json* looseObject(const Json& obj, const std::string& key) {
    const Json* v = find(obj, key);
    return v && v->is_object() ? v : nullptr;
}

const Json* looseArray(const Json& obj, const std::string& key) {
    const Json* v = find(obj, key);
    return v && v->is_array() ? v : nullptr;
}

} // namespace platform::json
