// The paced writer the guard tests end: it writes its next MiB only after two more readings of the
// volume, however long they take, so that what it gets past a guard's last look follows from the
// pacing and not from how busy the machine is.

#include "Support/ChargedVolume.hpp"
#include "Support/FakeTools.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

std::int64_t sizeOf(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

} // namespace

// Nobody reads the volume for 300 of the writer's turns (counted as its openings of the readings
// file, not by time), which is longer than any patience short of a hang: it has written its first
// MiB and no more. Two readings let it write the next one, and then it waits again.
TEST(PacedWriter, WritesEachMiBOnlyAfterTwoMoreReadingsHoweverLongTheyTake) {
    const pelsupport::TempDir dir("pel-paced-writer");
    const fs::path reads = dir / "reads";
    const fs::path out = dir / "out";
    const fs::path junk = out / "junk.bin";
    pelsupport::ChargedVolume volume({out}, std::int64_t{1} << 40, reads);
    volume.freeBytes(); // the readings file exists from the start
    pelsupport::writeText(dir / "writer", "#!/bin/sh\n" + pelsupport::writesWithoutEnd(reads));
    fs::create_directories(out);

    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_OPEN), 0);
    ASSERT_GE(::inotify_add_watch(watch, out.c_str(), IN_MODIFY), 0);

    const std::optional<std::string> sh = pelsupport::FakeTools::realTool("sh");
    ASSERT_TRUE(sh);
    const std::string shell = *sh;
    const std::string script = (dir / "writer").string();
    const std::string target = out.string();
    char* argv[] = {const_cast<char*>(shell.c_str()), const_cast<char*>(script.c_str()),
                    const_cast<char*>(target.c_str()), nullptr};
    pid_t writer = -1;
    ASSERT_EQ(::posix_spawn(&writer, shell.c_str(), nullptr, nullptr, argv, environ), 0);

    // Waits until the writer has opened the readings file `turns` times more, or has written past
    // `mib` MiB; false when it ended.
    auto waitTurns = [&](int turns, std::int64_t mib) {
        int opened = 0;
        alignas(inotify_event) char buffer[4096];
        while (opened < turns && sizeOf(junk) <= mib * kMiB) {
            pollfd ready{watch, POLLIN, 0};
            if (::poll(&ready, 1, 100) == 0) {
                int status = 0;
                if (::waitpid(writer, &status, WNOHANG) == writer) {
                    writer = -1;
                    return false;
                }
                continue;
            }
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_OPEN) != 0 && event->len > 0 && std::string(event->name) == "reads")
                    ++opened;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return true;
    };

    EXPECT_TRUE(waitTurns(300, 1));
    EXPECT_EQ(sizeOf(junk), 1 * kMiB) << "written without the guard's readings";
    volume.freeBytes();
    volume.freeBytes();
    EXPECT_TRUE(waitTurns(300, 2));
    EXPECT_EQ(sizeOf(junk), 2 * kMiB) << "written without the guard's readings";

    if (writer > 0) {
        ::kill(writer, SIGKILL);
        int status = 0;
        while (::waitpid(writer, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(watch);
}
