// The marks of paths a running update uses, which the sweep of leftovers asks before it removes
// anything, and the records of disk images being attached, which a later sweep detaches by.

#include "PelKit/Core/InUse.hpp"

#include "PelKit/Core/Config.hpp"
#include "Platform/Files.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace pelkit {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> records() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(attachRecordsDir(), ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path());
    return out;
}

// A mark holds its own path only, not the folder above or one inside, and marks of one path nest:
// the path is free once the last goes, however many threads marked it meanwhile.
TEST(InUse, MarksNestAndHoldTheirOwnPathOnly) {
    const pelsupport::TempDir dir{"pel-in-use"};
    const fs::path work = dir / "pel-work";
    EXPECT_FALSE(inUse(work));
    {
        const InUse outer(work);
        {
            const InUse inner(work);
            EXPECT_TRUE(inUse(work));
        }
        EXPECT_TRUE(inUse(work)) << "the inner mark took the outer one with it";
        EXPECT_FALSE(inUse(dir.path()));
        EXPECT_FALSE(inUse(work / "extracted"));
        EXPECT_FALSE(inUse(dir / "pel-other"));

        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&work] {
                for (int i = 0; i < 1000; ++i)
                    const InUse mark(work);
            });
        for (auto& thread : threads)
            thread.join();
        EXPECT_TRUE(inUse(work));
    }
    EXPECT_FALSE(inUse(work));
}

// A record names the image and is marked while its object lives; `release` removes it, and
// without it the record stays for a later sweep. One that cannot be written is no error.
TEST(InUse, AnAttachRecordNamesItsImageUntilReleased) {
    struct Case {
        const char* name;
        bool release;
        bool writeFails;
    };
    const Case cases[] = {
        {"released once detached", true, false},
        {"kept when the image may still be attached", false, false},
        {"not written", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pelsupport::TempDir dir{"pel-attach-record"};
        const testing::ScopedHomeOverride home(dir / "home");
        const std::string image = (dir / "Foo.dmg").string();
        std::optional<fs::path> refused;
        if (c.writeFails)
            platform::testing::setAtomicWriteFault([&](const fs::path& target) -> std::optional<int> {
                refused = target;
                return ENOSPC;
            });
        const platform::ScopeGuard removeFault([] { platform::testing::setAtomicWriteFault({}); });
        std::optional<fs::path> record;
        {
            AttachRecord attach(image);
            const std::vector<fs::path> written = records();
            if (c.writeFails) {
                EXPECT_TRUE(refused.has_value());
                EXPECT_TRUE(written.empty());
                attach.release();
                continue;
            }
            ASSERT_EQ(written.size(), 1u);
            record = written[0];
            EXPECT_EQ(pelsupport::readText(*record), image);
            EXPECT_TRUE(inUse(*record));
            if (c.release) attach.release();
            EXPECT_EQ(fs::exists(*record), !c.release);
        }
        EXPECT_FALSE(inUse(*record));
        EXPECT_EQ(records(), c.release ? std::vector<fs::path>{} : std::vector<fs::path>{*record});
    }
}

} // namespace
} // namespace pelkit
