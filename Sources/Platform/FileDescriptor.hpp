#pragma once

namespace platform {

// A POSIX file descriptor owned by one object and closed when it goes.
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

// The two ends of a pipe.
struct Pipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

// Which ends of a new pipe do not block; both block unless asked.
struct PipeOptions {
    bool readEndNonBlocking = false;
    bool writeEndNonBlocking = false;
};

// A pipe whose ends are close-on-exec from the start (where the system cannot make them so in one
// call, at once after), so a tool started on another thread never inherits them. Throws
// std::system_error when the pipe cannot be made or a flag cannot be set; nothing stays open then.
Pipe openPipe(PipeOptions options = {});

// Add close-on-exec, or non-blocking, to an open descriptor; std::system_error when that fails.
void setCloseOnExec(int fd);
void setNonBlocking(int fd);

} // namespace platform
