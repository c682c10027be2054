#pragma once

// What stands at a path, read without following a link, and folders made with a given mode and
// owner: enough to build the shapes a folder others may write can take, and to tell that a refused
// item was left alone.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace pelsupport {

struct Item {
    std::filesystem::file_type type = std::filesystem::file_type::not_found;
    int mode = -1;
    uid_t owner = 0;
    std::string target; // of a link
    bool operator==(const Item&) const = default;
};

inline Item itemAt(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {};
    Item item{std::filesystem::symlink_status(p).type(), static_cast<int>(st.st_mode & 07777), st.st_uid, {}};
    if (S_ISLNK(st.st_mode)) item.target = std::filesystem::read_symlink(p).string();
    return item;
}

// A folder at `p` (made when missing) with `mode`, owned by `owner`.
inline void makeFolder(const std::filesystem::path& p, std::filesystem::perms mode,
                       uid_t owner = ::geteuid()) {
    std::filesystem::create_directory(p);
    std::filesystem::permissions(p, mode);
    ASSERT_EQ(::lchown(p.c_str(), owner, static_cast<gid_t>(-1)), 0);
}

} // namespace pelsupport
