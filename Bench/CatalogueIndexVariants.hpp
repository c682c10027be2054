// Bench-only: the catalogue decoder with the index it fills as a parameter, so that today's table
// and an absl::flat_hash_map over a pmr arena are filled by one and the same code in one run. The
// parsing is a copy of HomebrewCatalogue.cpp's; only the two insertions differ, per Policy.
#pragma once

#include "PelKit/UpdateSources/HomebrewCatalogue.hpp"

#include <absl/container/flat_hash_map.h>
#include <simdjson.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace variants {
namespace {

using pelkit::CaskArtifactType;
using pelkit::CaskRecord;
using pelkit::lastPathComponent;

namespace od = simdjson::ondemand;
using od::json_type;

using Views = std::vector<std::string_view>;

// A stretch of one of the scratch lists below.
struct Span {
    std::size_t begin = 0, end = 0;
};

// One entry of "artifacts", gathered before anything is entered: the whole array may still turn
// out not to be an array of objects, and then none of it counts.
struct ArtifactFacts {
    Span appNames;             // in Scratch::names
    Span uninstallIDs;         // in Scratch::ids
    Span zapIDs;               // in Scratch::ids
    std::uint8_t typeKeys = 0; // bit i: key kTypeKeys[i] present
};

// Lists a cask is read into, kept from cask to cask so that reading one allocates nothing once
// they have grown. A value read again (a repeated key) is appended anew; the old stretch is left.
struct Scratch {
    std::vector<ArtifactFacts> artifacts;
    Views names;
    Views ids;
    Views pkgutil, quit; // of one directive
    Views list;
};

constexpr std::array<std::string_view, 5> kTypeKeys{"app", "pkg", "installer", "suite", "binary"};

// The three values a variation may replace; a value of another type is absent.
struct Triple {
    std::optional<std::string_view> version;
    std::optional<std::string_view> url;
    std::optional<std::string_view> sha256;
};

// Views into the parser's string buffer stay valid for the whole document.
std::optional<std::string_view> stringOf(od::value v) {
    if (v.type() != json_type::string) return std::nullopt;
    return std::string_view(v.get_string());
}

// Every element a string, appended to `out`, else nothing at all (and false).
bool appendStringArray(od::value v, Views& out) {
    if (v.type() != json_type::array) return false;
    const std::size_t start = out.size();
    bool allStrings = true;
    for (auto element : v.get_array()) {
        od::value e = std::move(element);
        if (e.type() != json_type::string) {
            allStrings = false;
            continue;
        }
        if (allStrings) out.push_back(e.get_string());
    }
    if (!allStrings) out.resize(start);
    return allStrings;
}

// A string, or an array of strings.
void appendIdentifiers(od::value v, Views& out) {
    if (v.type() == json_type::string) {
        out.push_back(v.get_string());
        return;
    }
    appendStringArray(v, out);
}

// "uninstall" or "zap": an array of directive objects, read as one value. `withQuit` reads "quit"
// after "pkgutil" (uninstall only).
Span directiveIDs(od::value v, bool withQuit, Scratch& scratch) {
    const std::size_t start = scratch.ids.size();
    if (v.type() != json_type::array) return {start, start};
    bool allObjects = true;
    for (auto element : v.get_array()) {
        od::value directive = std::move(element);
        if (directive.type() != json_type::object) {
            allObjects = false;
            continue;
        }
        if (!allObjects) continue;
        scratch.pkgutil.clear();
        scratch.quit.clear();
        for (auto field : directive.get_object()) {
            od::field f = std::move(field);
            std::string_view key = f.unescaped_key();
            if (key == "pkgutil") {
                scratch.pkgutil.clear();
                appendIdentifiers(f.value(), scratch.pkgutil);
            } else if (withQuit && key == "quit") {
                scratch.quit.clear();
                appendIdentifiers(f.value(), scratch.quit);
            }
        }
        scratch.ids.insert(scratch.ids.end(), scratch.pkgutil.begin(), scratch.pkgutil.end());
        scratch.ids.insert(scratch.ids.end(), scratch.quit.begin(), scratch.quit.end());
    }
    if (!allObjects) scratch.ids.resize(start);
    return {start, scratch.ids.size()};
}

// "app": each element a string, or an object whose "source" is a string; other elements are
// passed over.
Span appNamesOf(od::value v, Views& out) {
    const std::size_t start = out.size();
    if (v.type() != json_type::array) return {start, start};
    for (auto element : v.get_array()) {
        od::value e = std::move(element);
        std::optional<std::string_view> path;
        switch (e.type()) {
        case json_type::string:
            path = std::string_view(e.get_string());
            break;
        case json_type::object:
            for (auto field : e.get_object()) {
                od::field f = std::move(field);
                if (std::string_view(f.unescaped_key()) == "source") path = stringOf(f.value());
            }
            break;
        default:
            break;
        }
        if (!path) continue;
        std::string_view name = lastPathComponent(*path);
        if (!name.empty()) out.push_back(name);
    }
    return {start, out.size()};
}

ArtifactFacts artifactOf(od::object artifact, Scratch& scratch) {
    ArtifactFacts facts;
    for (auto field : artifact) {
        od::field f = std::move(field);
        std::string_view key = f.unescaped_key();
        for (std::size_t i = 0; i < kTypeKeys.size(); ++i) {
            if (key == kTypeKeys[i]) facts.typeKeys |= static_cast<std::uint8_t>(1u << i);
        }
        // A repeated key counts as its last value, as with any JSON decoder.
        if (key == "app") {
            facts.appNames = appNamesOf(f.value(), scratch.names);
        } else if (key == "uninstall") {
            facts.uninstallIDs = directiveIDs(f.value(), true, scratch);
        } else if (key == "zap") {
            facts.zapIDs = directiveIDs(f.value(), false, scratch);
        }
    }
    return facts;
}

// "artifacts": an array of objects, into `scratch.artifacts`; else false.
bool artifactsOf(od::value v, Scratch& scratch) {
    scratch.artifacts.clear();
    scratch.names.clear();
    scratch.ids.clear();
    if (v.type() != json_type::array) return false;
    bool allObjects = true;
    for (auto element : v.get_array()) {
        od::value e = std::move(element);
        if (e.type() != json_type::object) {
            allObjects = false;
            continue;
        }
        if (allObjects) scratch.artifacts.push_back(artifactOf(e.get_object(), scratch));
    }
    return allObjects;
}

Triple tripleOf(od::object object) {
    Triple t;
    for (auto field : object) {
        od::field f = std::move(field);
        std::string_view key = f.unescaped_key();
        if (key == "version") {
            t.version = stringOf(f.value());
        } else if (key == "url") {
            t.url = stringOf(f.value());
        } else if (key == "sha256") {
            t.sha256 = stringOf(f.value());
        }
    }
    return t;
}

// "variations": an object of objects; only the entry for this machine is read.
std::optional<Triple> variationOf(od::value v, std::string_view variationKey) {
    if (v.type() != json_type::object) return std::nullopt;
    std::optional<Triple> chosen;
    bool allObjects = true;
    for (auto field : v.get_object()) {
        od::field f = std::move(field);
        std::string_view key = f.unescaped_key();
        od::value entry = f.value();
        if (entry.type() != json_type::object) {
            allObjects = false;
            continue;
        }
        if (allObjects && !variationKey.empty() && key == variationKey) chosen = tripleOf(entry.get_object());
    }
    if (!allObjects) return std::nullopt;
    return chosen;
}

// depends_on.macos[">="][0]
std::optional<std::string_view> minMacOSOf(od::value dependsOn, Views& list) {
    if (dependsOn.type() != json_type::object) return std::nullopt;
    std::optional<std::string_view> result;
    for (auto field : dependsOn.get_object()) {
        od::field f = std::move(field);
        if (std::string_view(f.unescaped_key()) != "macos") continue;
        result.reset();
        od::value macos = f.value();
        if (macos.type() != json_type::object) continue;
        for (auto relation : macos.get_object()) {
            od::field r = std::move(relation);
            if (std::string_view(r.unescaped_key()) != ">=") continue;
            result.reset();
            list.clear();
            if (appendStringArray(r.value(), list) && !list.empty()) result = list.front();
        }
    }
    return result;
}

// Today's table, entered as HomebrewCatalogue.cpp enters it.
struct HandWritten {
    template <class V> using Index = pelkit::StringIndex<V>;
    using Arena = pelkit::StringArena;

    // The entry under `key`, made with `value` when there was none (its key then kept in `arena`),
    // else left as it was; the bool says whether it was made.
    template <class V>
    static std::pair<std::pair<std::string_view, V>*, bool> enter(Index<V>& index, Arena& arena,
                                                                  std::string_view key, const V& value) {
        auto [entry, inserted] = index.tryEmplace(key, pelkit::hashOf(key), value);
        if (inserted) entry->first = arena.keep(key);
        return {entry, inserted};
    }
};

// Strings kept in a monotonic pmr resource; held by pointer so that views survive a move.
class PmrArena {
public:
    std::string_view keep(std::string_view s) {
        if (s.empty()) return {};
        char* p = static_cast<char*>(resource_->allocate(s.size(), 1));
        std::memcpy(p, s.data(), s.size());
        return {p, s.size()};
    }

private:
    std::unique_ptr<std::pmr::monotonic_buffer_resource> resource_ =
        std::make_unique<std::pmr::monotonic_buffer_resource>(256 * 1024);
};

struct Absl {
    template <class V> using Index = absl::flat_hash_map<std::string_view, V>;
    using Arena = PmrArena;

    template <class V>
    static std::pair<std::pair<const std::string_view, V>*, bool>
    enter(Index<V>& index, Arena& arena, std::string_view key, const V& value) {
        bool inserted = false;
        auto it = index.lazy_emplace(key, [&](const auto& construct) {
            inserted = true;
            construct(arena.keep(key), value);
        });
        return {&*it, inserted};
    }
};

template <class Policy> struct Catalogue {
    typename Policy::Arena strings;
    typename Policy::template Index<CaskRecord> casks;
    std::map<std::string, std::string, std::less<>> tokenMap;
    typename Policy::template Index<std::string_view> bundleIDMap;
};

template <class Policy> class Decoder {
public:
    explicit Decoder(std::string_view variationKey) : variationKey_(variationKey) {}

    void cask(od::object object) {
        std::optional<std::string_view> token;
        bool haveArtifacts = false;
        Triple own;
        std::optional<Triple> variation;
        std::optional<std::string_view> minMacOS, desc;
        for (auto field : object) {
            od::field f = std::move(field);
            std::string_view key = f.unescaped_key();
            if (key == "token") {
                token = stringOf(f.value());
            } else if (key == "artifacts") {
                haveArtifacts = artifactsOf(f.value(), scratch_);
            } else if (key == "version") {
                own.version = stringOf(f.value());
            } else if (key == "url") {
                own.url = stringOf(f.value());
            } else if (key == "sha256") {
                own.sha256 = stringOf(f.value());
            } else if (key == "variations") {
                variation = variationOf(f.value(), variationKey_);
            } else if (key == "depends_on") {
                minMacOS = minMacOSOf(f.value(), scratch_.list);
            } else if (key == "desc") {
                desc = stringOf(f.value());
            }
        }
        if (!token) return;

        CaskRecord record;
        record.version = kept(variation && variation->version ? variation->version : own.version);
        record.url = kept(variation && variation->url ? variation->url : own.url);
        record.sha256 = kept(variation && variation->sha256 ? variation->sha256 : own.sha256);
        record.minMacOS = kept(minMacOS);
        record.desc = kept(desc);
        if (haveArtifacts) {
            for (const ArtifactFacts& a : scratch_.artifacts) {
                if (a.typeKeys == 0) continue;
                for (std::size_t i = 0; i < kTypeKeys.size(); ++i) {
                    if (a.typeKeys & (1u << i)) {
                        record.artifactType = static_cast<CaskArtifactType>(i);
                        break;
                    }
                }
                break;
            }
        }
        auto [entry, inserted] = Policy::enter(out_.casks, out_.strings, *token, record);
        if (!inserted) entry->second = record;
        const std::string_view owner = entry->first;
        if (!haveArtifacts) return;
        for (const ArtifactFacts& a : scratch_.artifacts) {
            for (std::size_t i = a.appNames.begin; i < a.appNames.end; ++i) {
                const std::string_view name = scratch_.names[i];
                auto it = out_.tokenMap.lower_bound(name);
                if (it == out_.tokenMap.end() || it->first != name)
                    out_.tokenMap.emplace_hint(it, name, owner);
            }
            claimIdentifiers(a.uninstallIDs, owner);
            claimIdentifiers(a.zapIDs, owner);
        }
    }

    Catalogue<Policy> take() { return std::move(out_); }

private:
    std::optional<std::string_view> kept(std::optional<std::string_view> v) {
        if (!v) return std::nullopt;
        return out_.strings.keep(*v);
    }

    void claimIdentifiers(Span ids, std::string_view token) {
        for (std::size_t i = ids.begin; i < ids.end; ++i) {
            const std::string_view id = scratch_.ids[i];
            if (id.find('*') != std::string_view::npos) continue;
            Policy::enter(out_.bundleIDMap, out_.strings, id, token);
        }
    }

    std::string_view variationKey_;
    Scratch scratch_;
    Catalogue<Policy> out_;
};

// HomebrewCatalogue::decode's loop, without its error reports: the bench's catalogue is well formed.
template <class Policy> Catalogue<Policy> decode(std::string& bytes, std::string_view variationKey) {
    const std::size_t length = bytes.size();
    if (bytes.capacity() < length + simdjson::SIMDJSON_PADDING)
        bytes.reserve(length + simdjson::SIMDJSON_PADDING);
    simdjson::padded_string_view json(bytes.data(), length, bytes.capacity());
    od::parser parser;
    od::document doc = parser.iterate(json);
    Decoder<Policy> decoder(variationKey);
    for (auto element : doc.get_array()) {
        od::value v = std::move(element);
        decoder.cask(v.get_object());
    }
    return decoder.take();
}

} // namespace
} // namespace variants
