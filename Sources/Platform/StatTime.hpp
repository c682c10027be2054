#pragma once

#include <sys/stat.h>
#include <time.h>

namespace platform {

// The modification time of a stat record, whose field macOS names st_mtimespec.
inline const struct timespec& modificationTime(const struct stat& st) {
#if defined(__APPLE__)
    return st.st_mtimespec;
#else
    return st.st_mtim;
#endif
}

} // namespace platform
