#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

// Reads and writes on a file descriptor that retry an interrupted call (EINTR), so no caller has
// to. They never throw: each caller words the error its own way.
namespace platform {

// One read(2): the bytes read, 0 at the end, -1 with errno set on error.
ssize_t readSome(int fd, void* into, std::size_t n);
// One pread(2) at `offset`, as readSome.
ssize_t readSomeAt(int fd, void* into, std::size_t n, off_t offset);

// What a filling read got: `bytes` before the end or an error, and the error's errno (0: none).
struct ReadCount {
    std::size_t bytes = 0;
    int error = 0;
};

// Reads until `n` bytes are in, the end of the file or an error; short reads are continued.
ReadCount readFull(int fd, void* into, std::size_t n);
// The same with pread(2) from `offset` on; the descriptor's own position is left alone.
ReadCount readFullAt(int fd, void* into, std::size_t n, off_t offset);

// Appends everything up to the end of the file to `out`, or stops as soon as `out` holds more
// than `stopPast` bytes. 0, or the errno of the read that failed (what was read stays in `out`).
int readAll(int fd, std::string& out, std::size_t stopPast = std::numeric_limits<std::size_t>::max());

// Writes all of `bytes`, continuing short writes. 0, or the errno of the write that failed (EIO
// for a write that wrote nothing).
int writeAll(int fd, std::string_view bytes);

} // namespace platform
