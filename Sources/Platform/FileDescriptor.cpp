#include "Platform/FileDescriptor.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) noexcept {
    const int old = fd_;
    fd_ = fd;
    if (old >= 0 && old != fd) ::close(old);
}

int UniqueFd::close() noexcept {
    const int fd = release();
    return fd < 0 ? 0 : ::close(fd);
}

namespace {

// ORs `flags` into what F_GETx answers for `fd` and sets it back with F_SETx.
void addFlags(int fd, int getCommand, int setCommand, int flags, const char* what) {
    const int current = ::fcntl(fd, getCommand);
    if (current < 0 || ::fcntl(fd, setCommand, current | flags) != 0)
        throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

void setCloseOnExec(int fd) {
    addFlags(fd, F_GETFD, F_SETFD, FD_CLOEXEC, "close-on-exec");
}

void setNonBlocking(int fd) {
    addFlags(fd, F_GETFL, F_SETFL, O_NONBLOCK, "non-blocking");
}

Pipe openPipe(PipeOptions options) {
    int fds[2];
#if defined(__APPLE__)
    // No pipe2 on macOS: the flag follows at once, and a tool started meanwhile inherits neither
    // end, since every spawn there keeps only the three standard descriptors.
    if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    Pipe made{UniqueFd(fds[0]), UniqueFd(fds[1])};
    setCloseOnExec(made.readEnd.get());
    setCloseOnExec(made.writeEnd.get());
#else
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    Pipe made{UniqueFd(fds[0]), UniqueFd(fds[1])};
#endif
    if (options.readEndNonBlocking) setNonBlocking(made.readEnd.get());
    if (options.writeEndNonBlocking) setNonBlocking(made.writeEnd.get());
    return made;
}

} // namespace platform
