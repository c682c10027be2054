/*
 * Checks the process-wide store returned by DB::shared(). Concurrent first calls must yield one
 * instance, opened under the overridden home's state directory. A blocked cache directory must
 * leave that store disconnected but still callable. Tests can also swap in their own store. The
 * first two tests run in a child process through EXPECT_EXIT, because the shared store is built
 * only once per process.
 */
#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/DB.hpp"
#include "Support/FullRemote.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

using namespace pelkit;
namespace fs = std::filesystem;
using pelsupport::fullRemote;
using pelsupport::TempDir;
using pelsupport::writeText;

namespace {

TEST(DBShared, IsOneInstanceInTheStateDirectory) {
    // The threadsafe style re-executes the test binary for the child, so the child starts with no
    // shared store yet, even though the parent already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child process: the shared store is created once per process.
    EXPECT_EXIT(
        {
            TempDir tmp;
            pelkit::testing::ScopedHomeOverride home(tmp / "home");
            std::set<DB*> seen;
            std::mutex m;
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i) {
                // Eight threads race on the first call; the mutex guards the set, which must end
                // up holding a single address.
                threads.emplace_back([&] {
                    DB* db = &DB::shared();
                    std::lock_guard g(m);
                    seen.insert(db);
                });
            }
            for (auto& t : threads)
                t.join();
            bool ok = seen.size() == 1 && DB::shared().isOpen() &&
                      DB::path().filePath() == (tmp / "home/.local/state/pel/pel.db").string() &&
                      fs::exists(tmp / "home/.local/state/pel/pel.db") &&
                      fs::is_directory(tmp / "home/.cache/pel");
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(DBShared, WithoutItsDirectoriesRunsDisconnected) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A plain file at home/.cache makes directory creation fail. The expected stderr text shows
    // the failure is logged and the store stays unopened, so the write is dropped and the read
    // misses.
    EXPECT_EXIT(
        {
            TempDir tmp;
            writeText(tmp / "home/.cache", "file in the way");
            pelkit::testing::ScopedHomeOverride home(tmp / "home");
            DB& db = DB::shared();
            db.setResolved("com.a", fullRemote());
            std::exit(!db.isOpen() && !db.getResolved("com.a", 21600) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "DB open failed: filesystem error: create directory: File exists");
}

TEST(DBShared, TestsCanReplaceTheSharedStore) {
    TempDir tmp;
    DB mine(Url::fromFilePath((tmp / "mine.db").string()));
    pelkit::testing::setSharedDB(&mine);
    EXPECT_EQ(&DB::shared(), &mine);
    // Clearing the override before mine is destroyed keeps later calls in this process from
    // reaching a dead store.
    pelkit::testing::setSharedDB(nullptr);
}

} // namespace
