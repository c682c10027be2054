/*
 * Checks the pipe and flag helpers from the platform descriptor header by reading the flags back
 * with fcntl rather than trusting the calls. The pipe test runs four option sets through openPipe
 * and passes bytes end to end. The flag test applies both setters to a file that already has
 * O_APPEND, then gives each setter the invalid descriptor -1 to see the reported error.
 */
#include "Platform/FileDescriptor.hpp"

#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace {

using platform::Pipe;
using platform::PipeOptions;
using platform::UniqueFd;

// A failed F_GETFD gives a negative value, so a bad descriptor counts as not closing on exec
// instead of reading garbage bits.
bool closesOnExec(const UniqueFd& fd) {
    const int flags = ::fcntl(fd.get(), F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// A descriptor whose flags cannot be read counts as non-blocking (false), so neither helper can
// pass on a bad descriptor by accident.
bool blocks(const UniqueFd& fd) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

TEST(FileDescriptor, PipeEndsCloseOnExecAndBlockAsAsked) {
    struct Case {
        const char* name;
        PipeOptions options;
        bool readBlocks;
        bool writeBlocks;
    };
    const Case cases[] = {
        {"both block", {}, true, true},
        {"the read end alone does not", {.readEndNonBlocking = true}, false, true},
        {"the write end alone does not", {.writeEndNonBlocking = true}, true, false},
        {"neither blocks", {.readEndNonBlocking = true, .writeEndNonBlocking = true}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe = platform::openPipe(c.options);
        EXPECT_TRUE(closesOnExec(pipe.readEnd));
        EXPECT_TRUE(closesOnExec(pipe.writeEnd));
        EXPECT_EQ(blocks(pipe.readEnd), c.readBlocks);
        EXPECT_EQ(blocks(pipe.writeEnd), c.writeBlocks);

        // Closing the write end before reading means a blocking read end cannot wait for more
        // data: it returns the two bytes present. A non-blocking end also returns 2, because the
        // bytes are already buffered.
        ASSERT_EQ(::write(pipe.writeEnd.get(), "ab", 2), 2);
        pipe.writeEnd.reset();
        char bytes[4] = {};
        EXPECT_EQ(::read(pipe.readEnd.get(), bytes, sizeof bytes), 2);
        EXPECT_EQ(std::string(bytes, 2), "ab");
    }
}

// Each adds its flag to those already set, and a descriptor it cannot change is an error, never
// passed over.
TEST(FileDescriptor, FlagsAreAddedOrTheFailureReported) {
    pelsupport::TempDir dir{"pel-fd"};
    const std::string file = (dir / "appended").string();
    // O_APPEND is set at open so the test can prove that the setters OR their flag into the
    // existing ones instead of overwriting them.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
    ASSERT_TRUE(fd.isOpen());
    platform::setNonBlocking(fd.get());
    platform::setCloseOnExec(fd.get());
    EXPECT_FALSE(blocks(fd));
    EXPECT_TRUE(closesOnExec(fd));
    EXPECT_NE(::fcntl(fd.get(), F_GETFL) & O_APPEND, 0) << "the flags already set stay";

    struct Setter {
        const char* name;
        void (*set)(int);
    };
    const Setter setters[] = {{"close-on-exec", platform::setCloseOnExec},
                              {"non-blocking", platform::setNonBlocking}};
    for (const Setter& s : setters) {
        SCOPED_TRACE(s.name);
        try {
            // -1 is never an open descriptor, so fcntl fails with EBADF, and the setter has to
            // throw a system_error carrying that errno.
            s.set(-1);
            ADD_FAILURE() << "no descriptor took the flag";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EBADF);
            // The message must begin with the setter's own name, "close-on-exec" or
            // "non-blocking", so the error shows which flag failed.
            EXPECT_TRUE(std::string(e.what()).starts_with(s.name)) << e.what();
        }
    }
}

} // namespace
