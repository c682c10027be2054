/*
 * Wraps read(2), pread(2) and write(2) so an interrupted call (EINTR) is retried, and builds
 * filling reads on top of them: readFull and readFullAt share one loop through `fill`, and readAll
 * appends in fixed 64 KiB chunks.
 */
#include "Platform/Io.hpp"

#include <unistd.h>

#include <cerrno>

namespace platform {

ssize_t readSome(int fd, void* into, std::size_t n) {
    for (;;) {
        const ssize_t r = ::read(fd, into, n);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

ssize_t readSomeAt(int fd, void* into, std::size_t n, off_t offset) {
    for (;;) {
        const ssize_t r = ::pread(fd, into, n, offset);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

namespace {

// `readOnce` gets where to write, how many bytes are still missing and how many are already in.
// The loop ends at `n`, at end of file (0) or at the first error, and keeps what was read. For
// example, n=10 with reads of 4 and then 0 gives bytes=4, error=0.
template <class ReadOnce> ReadCount fill(void* into, std::size_t n, ReadOnce readOnce) {
    ReadCount count;
    auto* bytes = static_cast<char*>(into);
    while (count.bytes < n) {
        const ssize_t r = readOnce(bytes + count.bytes, n - count.bytes, count.bytes);
        if (r < 0) {
            count.error = errno;
            break;
        }
        if (r == 0) break;
        count.bytes += static_cast<std::size_t>(r);
    }
    return count;
}

} // namespace

ReadCount readFull(int fd, void* into, std::size_t n) {
    return fill(into, n, [fd](char* at, std::size_t left, std::size_t) { return readSome(fd, at, left); });
}

ReadCount readFullAt(int fd, void* into, std::size_t n, off_t offset) {
    // Each pread starts at `offset` plus the bytes already in, so it continues where the last one
    // stopped.
    return fill(into, n, [fd, offset](char* at, std::size_t left, std::size_t done) {
        return readSomeAt(fd, at, left, offset + static_cast<off_t>(done));
    });
}

int readAll(int fd, std::string& out, std::size_t stopPast) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = readSome(fd, buffer, sizeof buffer);
        if (n < 0) return errno;
        if (n == 0) return 0;
        out.append(buffer, static_cast<std::size_t>(n));
        // The limit is checked only after an append and counts what `out` held before. `out` can
        // therefore pass `stopPast` by up to one buffer of 64 KiB.
        if (out.size() > stopPast) return 0;
    }
}

int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Retrying a write that wrote nothing could loop forever, so it is reported as EIO.
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

} // namespace platform
