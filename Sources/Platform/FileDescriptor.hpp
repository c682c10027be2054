#pragma once

// A POSIX file descriptor owned by one object and closed when it goes.
namespace platform {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    // A failed close changes nothing the owner could still act on, so it is not reported here.
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool isOpen() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    int release() noexcept;
    // Closes the current descriptor, if any, quietly and takes `fd`.
    void reset(int fd = -1) noexcept;
    // Closes now for a caller that must know: close's result (0, or -1 with errno set). The
    // descriptor is given up either way, since retrying a close is never safe.
    int close() noexcept;

private:
    int fd_ = -1;
};

} // namespace platform
