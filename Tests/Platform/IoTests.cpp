/*
 * Exercises UniqueFd, the owner of a descriptor, and the platform read and write helpers on real
 * pipes, temporary files and an opened folder. Whether a descriptor is closed is checked from
 * outside its owner through fcntl. FilledPipe gives the sequential reads a stream with a known
 * end. The error test shows the three ways failure comes back: -1 with errno, an error field in
 * ReadCount, or a returned errno value.
 */
#include "Platform/FileDescriptor.hpp"
#include "Platform/Io.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

using pelsupport::readText;
using pelsupport::TempDir;
using pelsupport::writeText;
using platform::UniqueFd;

namespace {

// F_GETFD fails on a number that names no open descriptor, so this tells whether an owner really
// closed it.
bool isOpenDescriptor(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// A failed open leaves the owner holding -1, so callers check isOpen before reading.
UniqueFd openForReading(const std::filesystem::path& file) {
    return UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
}

// A pipe whose write end is closed after `bytes`: reads see exactly those, then the end.
struct FilledPipe {
    UniqueFd readEnd;
    // The write end is owned only inside the constructor, so it closes when the constructor ends
    // and readers then see the end of the stream. The bytes must fit in the pipe's buffer, because
    // nothing reads them while writeAll runs.
    explicit FilledPipe(const std::string& bytes) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        readEnd.reset(fds[0]);
        UniqueFd writeEnd(fds[1]);
        EXPECT_EQ(platform::writeAll(writeEnd.get(), bytes), 0);
    }
};

} // namespace

TEST(Io, UniqueFdClosesOnceWhenItsOwnerGoesAndNotAfterRelease) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        UniqueFd first(fds[0]);
        // Moving hands over the number and leaves the source empty, so only one owner closes it
        // when the scope ends.
        UniqueFd moved(std::move(first));
        EXPECT_FALSE(first.isOpen());
        EXPECT_EQ(moved.get(), fds[0]);
        EXPECT_TRUE(isOpenDescriptor(fds[0]));
    }
    EXPECT_FALSE(isOpenDescriptor(fds[0]));

    int kept = -1;
    {
        UniqueFd owner(fds[1]);
        // release returns the number and gives up ownership, so the owner's destructor leaves it
        // open and the test closes it itself.
        kept = owner.release();
        EXPECT_FALSE(owner.isOpen());
    }
    EXPECT_TRUE(isOpenDescriptor(kept));
    ::close(kept);
}

TEST(Io, UniqueFdResetAndAssignmentCloseWhatWasHeld) {
    int a[2], b[2];
    ASSERT_EQ(::pipe(a), 0);
    ASSERT_EQ(::pipe(b), 0);
    UniqueFd owner(a[0]);
    // reset closes the descriptor held before taking the new one, and move assignment below does
    // the same to a[1].
    owner.reset(a[1]);
    EXPECT_FALSE(isOpenDescriptor(a[0]));
    owner = UniqueFd(b[0]);
    EXPECT_FALSE(isOpenDescriptor(a[1]));
    EXPECT_EQ(owner.get(), b[0]);
    EXPECT_EQ(owner.close(), 0);
    EXPECT_FALSE(owner.isOpen());
    EXPECT_FALSE(isOpenDescriptor(b[0]));
    EXPECT_EQ(owner.close(), 0); // nothing left to close
    ::close(b[1]);
}

TEST(Io, ReadFullStopsAtTheEndAndReportsNoError) {
    FilledPipe pipe("0123456789");
    char buffer[16] = {};
    platform::ReadCount got = platform::readFull(pipe.readEnd.get(), buffer, 4);
    EXPECT_EQ(got.bytes, 4u);
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    // Asking for 16 after 4 of the 10 bytes were taken yields the remaining 6 with error 0, so a
    // short count alone does not mean failure.
    got = platform::readFull(pipe.readEnd.get(), buffer, sizeof buffer);
    EXPECT_EQ(got.bytes, 6u); // short only because the stream ended
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(std::string(buffer, 6), "456789");
    EXPECT_EQ(platform::readSome(pipe.readEnd.get(), buffer, sizeof buffer), 0);
}

TEST(Io, ReadsAtAnOffsetLeaveThePositionAlone) {
    TempDir dir;
    writeText(dir / "f", "abcdefgh");
    const UniqueFd fd = openForReading(dir / "f");
    ASSERT_TRUE(fd.isOpen());
    char buffer[8] = {};
    // Reads 3 bytes from offset 2, giving characters 2 to 4.
    EXPECT_EQ(platform::readSomeAt(fd.get(), buffer, 3, 2), 3);
    EXPECT_EQ(std::string(buffer, 3), "cde");
    platform::ReadCount got = platform::readFullAt(fd.get(), buffer, 8, 5);
    EXPECT_EQ(got.bytes, 3u);
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(std::string(buffer, 3), "fgh");
    // An offset past the end gives no bytes and no error, just as the end of a stream does.
    got = platform::readFullAt(fd.get(), buffer, 4, 100);
    EXPECT_EQ(got.bytes, 0u);
    EXPECT_EQ(got.error, 0);
    // The positional reads left the file position at 0, so a plain read still starts at the first
    // byte.
    got = platform::readFull(fd.get(), buffer, 2);
    EXPECT_EQ(std::string(buffer, got.bytes), "ab");
}

TEST(Io, ReadErrorsCarryTheirErrno) {
    TempDir dir;
    const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.isOpen());
    char buffer[4];
    // Cleared first so the EISDIR check cannot pass on a value left by an earlier call.
    errno = 0;
    EXPECT_EQ(platform::readSome(folder.get(), buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(platform::readFull(folder.get(), buffer, sizeof buffer).error, EISDIR);
    const platform::ReadCount atNegative = platform::readFullAt(folder.get(), buffer, sizeof buffer, -1);
    EXPECT_EQ(atNegative.bytes, 0u);
    EXPECT_NE(atNegative.error, 0);
    std::string out = "kept";
    // On failure readAll returns the errno and leaves what the string already held.
    EXPECT_EQ(platform::readAll(folder.get(), out), EISDIR);
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(platform::writeAll(-1, "x"), EBADF);
}

TEST(Io, ReadAllAppendsEverythingOrStopsPastTheBound) {
    TempDir dir;
    const std::string big(200 * 1024 + 7, 'q'); // several of its buffers
    writeText(dir / "big", big);
    {
        const UniqueFd fd = openForReading(dir / "big");
        std::string out = ">";
        EXPECT_EQ(platform::readAll(fd.get(), out), 0);
        EXPECT_EQ(out, ">" + big);
    }
    {
        const UniqueFd fd = openForReading(dir / "big");
        std::string out;
        // With a bound of 1000 the read stops once more than the bound has been appended and still
        // reports 0. The result therefore lies between 1000 and the file's 204807 bytes.
        EXPECT_EQ(platform::readAll(fd.get(), out, 1000), 0);
        EXPECT_GT(out.size(), 1000u);
        EXPECT_LT(out.size(), big.size());
    }
}

TEST(Io, WriteAllWritesEveryByte) {
    TempDir dir;
    const std::string data(300 * 1024, 'w');
    {
        const UniqueFd fd(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd.isOpen());
        EXPECT_EQ(platform::writeAll(fd.get(), data), 0);
        // An empty write succeeds with 0 and adds nothing. The owner closes the file at the end of
        // the block, before the contents are read back.
        EXPECT_EQ(platform::writeAll(fd.get(), ""), 0);
    }
    EXPECT_EQ(readText(dir / "out"), data);
}
