/*
 * Tests for Overrides::reset. It clears the entries in memory and rewrites the backing file with
 * one fixed empty document. If the write fails, the entries stay in memory; a store with no file
 * is only emptied.
 */
#include "PelKit/Core/Config.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace pelkit;
namespace fs = std::filesystem;
using pelsupport::fileUrl;
using pelsupport::readText;
using pelsupport::TempDir;
using pelsupport::writeText;

namespace {

TEST(OverridesReset, EmptiesTheStoreAndWritesTheEmptyDocumentByteForByte) {
    TempDir tmp;
    const fs::path path = tmp / "overrides.json";
    writeText(path,
              R"({"schemaVersion": 1, "apps": {"com.a": {"ignore": true}, "com.b": {"caskToken": "b"}}})");
    // The store loads two entries from a file written by hand.
    auto store = Overrides::load(fileUrl(path));
    ASSERT_EQ(store->count(), 2);

    store->reset();

    EXPECT_EQ(store->count(), 0);
    EXPECT_TRUE(store->ignoredEntries().empty());
    const std::string written = readText(path);
    // The document is compared byte for byte (34 characters), so its spacing is part of the
    // contract.
    EXPECT_EQ(written, R"({ "schemaVersion": 1, "apps": {} })");
    EXPECT_EQ(written.size(), 34u);
    // Reloading gives a default OverridesFile, so the empty document decodes to the default value.
    EXPECT_EQ(Overrides::load(fileUrl(path))->file(), OverridesFile{});

    // The next change starts from the empty store: the old entries stay gone.
    store->setIgnore("com.c", "new");
    // setIgnore writes to disk itself, and what it writes holds only the new entry.
    auto reloaded = Overrides::load(fileUrl(path));
    EXPECT_EQ(reloaded->count(), 1);
    EXPECT_FALSE(reloaded->entry("com.a"));
}

TEST(OverridesReset, AMissingFolderWritesNothingThrowsAndKeepsTheEntries) {
    TempDir tmp;
    // The parent folder "state" does not exist, and reset does not create it.
    Overrides store(OverridesFile{1, {{"com.a", OverrideEntry{}}}}, fileUrl(tmp / "state/overrides.json"));
    EXPECT_THROW(store.reset(), fs::filesystem_error);
    // The throw comes before the entries are cleared, so memory and disk still agree.
    EXPECT_EQ(store.count(), 1) << "what is not saved is not forgotten either";
    EXPECT_TRUE(store.entry("com.a"));
    EXPECT_FALSE(fs::exists(tmp / "state"));
}

TEST(OverridesReset, AStoreWithoutFileOnlyEmpties) {
    // With no file URL, reset only clears memory and does not throw.
    Overrides store(OverridesFile{1, {{"com.a", OverrideEntry{}}}}, std::nullopt);
    store.reset();
    EXPECT_EQ(store.count(), 0);
}

} // namespace
