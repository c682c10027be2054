// The catalogue's index against a reference read plainly from a whole-document JSON tree: for a
// generated catalogue every lookup gives the same answer.

#include "PelKit/UpdateSources/HomebrewCatalogue.hpp"
#include "Support/CatalogueBuilder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

using namespace pelkit;

namespace {

using OJson = nlohmann::ordered_json;

struct ReferenceRecord {
    std::optional<std::string> version, url, sha256, minMacOS, desc;
    std::string artifactType = "unknown";
};

// The catalogue as a straightforward reading of the tree gives it.
struct Reference {
    std::map<std::string, ReferenceRecord> casks;
    std::map<std::string, std::string> tokenMap;
    std::map<std::string, std::string> bundleIDMap;
};

std::optional<std::string> stringAt(const OJson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool allOf(const OJson& array, bool (OJson::*is)() const noexcept) {
    for (const OJson& e : array)
        if (!(e.*is)()) return false;
    return true;
}

// A string or an array of strings.
std::vector<std::string> identifiers(const OJson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return {};
    if (it->is_string()) return {it->get<std::string>()};
    if (it->is_array() && allOf(*it, &OJson::is_string)) return it->get<std::vector<std::string>>();
    return {};
}

std::vector<std::string> directiveIDs(const OJson& artifact, const char* key, bool withQuit) {
    auto it = artifact.find(key);
    if (it == artifact.end() || !it->is_array() || !allOf(*it, &OJson::is_object)) return {};
    std::vector<std::string> out;
    for (const OJson& directive : *it) {
        for (const std::string& id : identifiers(directive, "pkgutil"))
            out.push_back(id);
        if (withQuit) {
            for (const std::string& id : identifiers(directive, "quit"))
                out.push_back(id);
        }
    }
    return out;
}

Reference referenceOf(const std::string& json, const std::string& variationKey) {
    Reference ref;
    for (const OJson& cask : OJson::parse(json)) {
        auto token = stringAt(cask, "token");
        if (!token) continue;
        ReferenceRecord r;
        r.version = stringAt(cask, "version");
        r.url = stringAt(cask, "url");
        r.sha256 = stringAt(cask, "sha256");
        r.desc = stringAt(cask, "desc");
        if (auto v = cask.find("variations"); v != cask.end() && v->is_object() && !variationKey.empty() &&
                                              allOf(*v, &OJson::is_object) && v->contains(variationKey)) {
            const OJson& entry = (*v)[variationKey];
            for (auto [key, field] :
                 {std::pair{"version", &r.version}, {"url", &r.url}, {"sha256", &r.sha256}}) {
                if (auto s = stringAt(entry, key)) *field = s;
            }
        }
        if (auto d = cask.find("depends_on"); d != cask.end() && d->is_object()) {
            if (auto m = d->find("macos"); m != d->end() && m->is_object()) {
                if (auto ge = m->find(">=");
                    ge != m->end() && ge->is_array() && !ge->empty() && allOf(*ge, &OJson::is_string)) {
                    r.minMacOS = (*ge)[0].get<std::string>();
                }
            }
        }
        auto artifacts = cask.find("artifacts");
        if (artifacts != cask.end() && artifacts->is_array() && allOf(*artifacts, &OJson::is_object)) {
            bool typed = false;
            for (const OJson& artifact : *artifacts) {
                for (const char* type : {"app", "pkg", "installer", "suite", "binary"}) {
                    if (!typed && artifact.contains(type)) {
                        r.artifactType = type;
                        typed = true;
                    }
                }
            }
            for (const OJson& artifact : *artifacts) {
                if (auto apps = artifact.find("app"); apps != artifact.end() && apps->is_array()) {
                    for (const OJson& app : *apps) {
                        std::optional<std::string> path;
                        if (app.is_string()) path = app.get<std::string>();
                        if (app.is_object()) path = stringAt(app, "source");
                        if (!path) continue;
                        while (!path->empty() && path->back() == '/')
                            path->pop_back();
                        std::string name = path->substr(path->rfind('/') + 1);
                        if (!name.empty()) ref.tokenMap.emplace(name, *token);
                    }
                }
                for (const auto& ids :
                     {directiveIDs(artifact, "uninstall", true), directiveIDs(artifact, "zap", false)}) {
                    for (const std::string& id : ids) {
                        if (id.find('*') == std::string::npos) ref.bundleIDMap.emplace(id, *token);
                    }
                }
            }
        }
        ref.casks[*token] = r;
    }
    return ref;
}

// The generated catalogue with casks appended that repeat earlier tokens with other values and claim
// names and identifiers already taken as well as new ones: the later record replaces, the first
// claim stays.
std::string withRepeatedTokens(const std::string& json) {
    OJson casks = OJson::parse(json);
    const std::size_t count = casks.size();
    for (std::size_t i = 0; i < count; i += 37) {
        OJson again = casks[i];
        again["version"] = "99.0." + std::to_string(i);
        again["desc"] = nullptr;
        again["depends_on"] = OJson::object();
        OJson zap = OJson::array();
        zap.push_back(OJson::object({{"quit", "com.again.zapquit" + std::to_string(i)}}));
        zap.push_back(
            OJson::object({{"pkgutil", OJson::array({"com.again.pkg" + std::to_string(i), "com.again.*"})}}));
        OJson artifact = OJson::object();
        artifact["app"] = OJson::array({"Again" + std::to_string(i) + ".app"});
        artifact["zap"] = std::move(zap);
        again["artifacts"].push_back(std::move(artifact));
        casks.push_back(std::move(again));
    }
    return casks.dump();
}

// The first `pairs` pairs of keys "cask-<n>", counting n up from 0, whose hashes agree in the bits
// the index keeps; the same pairs at every run, as the hash takes no seed.
std::vector<std::pair<std::string, std::string>> collidingPairs(std::size_t pairs) {
    std::unordered_map<std::uint32_t, std::string> seen;
    std::vector<std::pair<std::string, std::string>> found;
    for (std::uint64_t n = 0; found.size() < pairs && n < (std::uint64_t{1} << 24); ++n) {
        std::string key = "cask-" + std::to_string(n);
        auto [it, fresh] = seen.emplace(StringIndex<int>::tagOf(hashOf(key)), key);
        if (fresh) continue;
        found.emplace_back(std::move(it->second), std::move(key));
        seen.erase(it);
    }
    return found;
}

TEST(HomebrewCatalogueIndex, EveryLookupAgreesWithAPlainReading) {
    const pelsupport::GeneratedCatalogue generated = pelsupport::buildCatalogue(400, 11);
    const std::string json = withRepeatedTokens(generated.json);
    for (const std::string key : {"arm64_sonoma", "sonoma", "arm64_monterey", ""}) {
        SCOPED_TRACE(key);
        std::string bytes = json;
        const HomebrewCatalogue catalogue = HomebrewCatalogue::decode(bytes, key);
        const Reference ref = referenceOf(json, key);

        ASSERT_EQ(catalogue.casks.size(), ref.casks.size());
        for (const auto& [token, expected] : ref.casks) {
            ASSERT_EQ(catalogue.casks.count(token), 1u) << token;
            const CaskRecord& record = catalogue.casks.at(token);
            EXPECT_EQ(record.version, expected.version) << token;
            EXPECT_EQ(record.url, expected.url) << token;
            EXPECT_EQ(record.sha256, expected.sha256) << token;
            EXPECT_EQ(record.minMacOS, expected.minMacOS) << token;
            EXPECT_EQ(record.desc, expected.desc) << token;
            EXPECT_EQ(rawValue(record.artifactType), expected.artifactType) << token;
            if (!expected.version) {
                EXPECT_THROW(catalogue.release(token), PelError) << token;
                continue;
            }
            std::optional<RemoteVersion> r = catalogue.release(token);
            ASSERT_TRUE(r.has_value()) << token;
            EXPECT_EQ(r->sourceToken, token);
            EXPECT_EQ(r->version, *expected.version) << token;
            EXPECT_EQ(r->notes, expected.desc) << token;
            EXPECT_FALSE(catalogue.release(token + "-absent").has_value());
        }
        std::map<std::string, std::string> seen;
        for (const auto& [token, record] : catalogue.casks)
            seen.emplace(std::string(token), record.version ? std::string(*record.version) : "");
        EXPECT_EQ(seen.size(), ref.casks.size()) << "tokens entered twice";

        EXPECT_EQ(catalogue.tokenMap.size(), ref.tokenMap.size());
        for (const auto& [name, token] : ref.tokenMap) {
            EXPECT_EQ(catalogue.tokenFor(name, "no.such.id"), token) << name;
        }
        EXPECT_EQ(catalogue.encodeTokenMap(), OJson(ref.tokenMap).dump());

        ASSERT_EQ(catalogue.bundleIDMap.size(), ref.bundleIDMap.size());
        for (const auto& [id, token] : ref.bundleIDMap) {
            ASSERT_EQ(catalogue.bundleIDMap.count(id), 1u) << id;
            EXPECT_EQ(catalogue.bundleIDMap.at(id), token) << id;
            // A name the file-name map does not know falls through to the identifier.
            EXPECT_EQ(catalogue.tokenFor("No Such.app", id), token) << id;
        }
        for (const auto& [id, token] : catalogue.bundleIDMap)
            EXPECT_TRUE(ref.bundleIDMap.count(std::string(id))) << id;
        EXPECT_EQ(catalogue.tokenFor("No Such.app", "no.such.id"), std::nullopt);
        EXPECT_EQ(catalogue.bundleIDMap.count("com.again.*"), 0u);
        EXPECT_EQ(catalogue.bundleIDMap.count("com.again.zapquit0"), 0u); // zap reads no "quit"
        EXPECT_EQ(catalogue.bundleIDMap.at("com.again.pkg0"), catalogue.casks.begin()->first);
    }
}

// Keys are told apart by their text when their hashes agree, every key survives the table's growth,
// and a moved index and arena keep answering from the same strings.
TEST(HomebrewCatalogueIndex, ManyKeysGrowAndMoveWithoutLosingOne) {
    // Every key under one hash: one probe sequence, walked by the keys' text alone.
    struct SameHash {
        std::size_t operator()(std::string_view) const noexcept { return 42; }
    };
    StringArena letters;
    StringIndex<int, SameHash> colliding;
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(colliding
                        .tryEmplace(std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN").substr(i, 1),
                                    i, letters)
                        .second);
    for (int i = 0; i < 40; ++i) {
        auto [entry, inserted] = colliding.tryEmplace(
            std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN").substr(i, 1), -1, letters);
        EXPECT_FALSE(inserted);
        EXPECT_EQ(entry->second, i);
    }

    StringArena arena;
    StringIndex<std::size_t> index;
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < 5000; ++i)
        keys.push_back("key-" + std::to_string(i) + std::string(i % 300, 'x'));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto [entry, inserted] = index.tryEmplace(keys[i], i, arena);
        ASSERT_TRUE(inserted) << keys[i];
        // The same key again finds the first entry.
        auto [again, second] = index.tryEmplace(keys[i], i + 1, arena);
        EXPECT_FALSE(second);
        EXPECT_EQ(again->second, i);
    }
    StringArena movedArena;
    movedArena = std::move(arena);
    // A moved-from arena writes into none of the blocks it gave up.
    const std::string_view after = movedArena.keep("kept after the move");
    arena.keep(std::string(32, 'z'));
    EXPECT_EQ(after, "kept after the move");
    const StringIndex<std::size_t> moved = std::move(index);
    keys.emplace_back(); // the index holds no view into `keys`
    ASSERT_EQ(moved.size(), 5000u);
    for (std::size_t i = 0; i < 5000; ++i)
        ASSERT_EQ(moved.at("key-" + std::to_string(i) + std::string(i % 300, 'x')), i);
    EXPECT_EQ(moved.find("key-5000"), nullptr);
    EXPECT_THROW(moved.at("key-"), std::out_of_range);
    EXPECT_EQ(StringIndex<int>().find(""), nullptr);
}

// Keys whose hashes agree in the bits the table keeps meet in one probe sequence: each is answered
// with its own entry, and an absent key that agrees with an entry's bits is answered with none.
TEST(HomebrewCatalogueIndex, KeysWhoseKeptHashBitsAgreeAreToldApartByTheirText) {
    const auto pairs = collidingPairs(2);
    ASSERT_EQ(pairs.size(), 2u);
    const std::vector<std::string> present = {pairs[0].first, pairs[0].second, pairs[1].first};
    const std::string absent = pairs[1].second;
    for (const auto& [a, b] : pairs)
        ASSERT_EQ(StringIndex<int>::tagOf(hashOf(a)), StringIndex<int>::tagOf(hashOf(b))) << a << " " << b;

    StringArena arena;
    StringIndex<std::size_t> index;
    for (std::size_t i = 0; i < present.size(); ++i)
        ASSERT_TRUE(index.tryEmplace(present[i], i, arena).second) << present[i];
    for (std::size_t i = 0; i < present.size(); ++i) {
        ASSERT_NE(index.find(present[i]), nullptr) << present[i];
        EXPECT_EQ(index.find(present[i])->first, present[i]);
        EXPECT_EQ(index.at(present[i]), i) << present[i];
    }
    EXPECT_EQ(index.find(absent), nullptr);

    // The same through the catalogue: each key is a cask's token and the identifier it claims.
    OJson casks = OJson::array();
    for (std::size_t i = 0; i < present.size(); ++i) {
        casks.push_back(
            {{"token", present[i]},
             {"version", std::to_string(i + 1) + ".0"},
             {"artifacts", OJson::array({{{"uninstall", OJson::array({{{"pkgutil", present[i]}}})}}})}});
    }
    std::string bytes = casks.dump();
    const HomebrewCatalogue catalogue = HomebrewCatalogue::decode(bytes, "");
    ASSERT_EQ(catalogue.casks.size(), present.size());
    for (std::size_t i = 0; i < present.size(); ++i) {
        SCOPED_TRACE(present[i]);
        const std::optional<RemoteVersion> r = catalogue.release(present[i]);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->sourceToken, present[i]);
        EXPECT_EQ(r->version, std::to_string(i + 1) + ".0");
        EXPECT_EQ(catalogue.tokenFor("No Such.app", present[i]), present[i]);
    }
    EXPECT_FALSE(catalogue.release(absent).has_value());
    EXPECT_EQ(catalogue.tokenFor("No Such.app", absent), std::nullopt);
}

// The index keeps a key's text when, and only when, it enters the key: each key below is read from
// one buffer, overwritten with the next before the next call and finally with filler, and the index
// still answers under every key's own text, in the order they were entered.
TEST(HomebrewCatalogueIndex, AKeyIsKeptWhenEnteredSoItsBufferMayBeReused) {
    struct Case {
        std::string key;
        int value;
        bool inserted;
    };
    const std::vector<Case> cases = {
        {"org.example.first", 1, true},
        {"org.example.second", 2, true},
        {"", 3, true},                   // nothing to keep, yet a key like any other
        {"org.example.first", 4, false}, // already there: neither its key nor its value changes
    };
    StringArena arena;
    StringIndex<int> index;
    std::string buffer(64, '#');
    std::map<std::string, const char*> keptAt;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        buffer.replace(0, c.key.size(), c.key);
        auto [entry, inserted] =
            index.tryEmplace(std::string_view(buffer.data(), c.key.size()), c.value, arena);
        EXPECT_EQ(inserted, c.inserted);
        EXPECT_EQ(entry->first, c.key);
        // A key entered before is answered with the copy kept then.
        if (inserted) keptAt[c.key] = entry->first.data();
        EXPECT_EQ(entry->first.data(), keptAt[c.key]);
        buffer.assign(64, '#');
    }
    ASSERT_EQ(index.size(), 3u);
    std::vector<std::pair<std::string, int>> entered;
    for (const auto& [key, value] : index)
        entered.emplace_back(std::string(key), value);
    EXPECT_EQ(entered, (std::vector<std::pair<std::string, int>>{
                           {"org.example.first", 1}, {"org.example.second", 2}, {"", 3}}));
    for (const Case& c : cases) {
        ASSERT_NE(index.find(c.key), nullptr) << c.key;
        EXPECT_EQ(index.find(c.key)->first, c.key);
    }
    EXPECT_EQ(index.find(std::string(17, '#')), nullptr);
}

// An arena moved, by construction or by assignment, leaves all its blocks to the one it moved to:
// what either keeps afterwards, in either order, overwrites nothing the other kept.
TEST(HomebrewCatalogueIndex, AMovedArenaWritesIntoNoneOfTheBlocksItGaveUp) {
    struct Case {
        const char* name;
        bool byConstruction;
        bool movedFromFirst;
    };
    const std::vector<Case> cases = {
        {"moved by construction, the new owner keeps first", true, false},
        {"moved by construction, the old owner keeps first", true, true},
        {"moved by assignment, the new owner keeps first", false, false},
        {"moved by assignment, the old owner keeps first", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StringArena arena;
        const std::string_view before = arena.keep("kept before the move");
        std::optional<StringArena> constructed;
        StringArena assigned;
        if (c.byConstruction) {
            constructed.emplace(std::move(arena));
        } else {
            assigned = std::move(arena);
        }
        StringArena& owner = c.byConstruction ? *constructed : assigned;
        std::string_view ownerKept, oldKept;
        if (c.movedFromFirst) {
            oldKept = arena.keep(std::string(32, 'z'));
            ownerKept = owner.keep("kept after the move");
        } else {
            ownerKept = owner.keep("kept after the move");
            oldKept = arena.keep(std::string(32, 'z'));
        }
        EXPECT_EQ(before, "kept before the move");
        EXPECT_EQ(ownerKept, "kept after the move");
        EXPECT_EQ(oldKept, std::string(32, 'z'));
    }
}

} // namespace
