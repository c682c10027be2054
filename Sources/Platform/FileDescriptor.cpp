#include "Platform/FileDescriptor.hpp"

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

} // namespace platform
