#include "Platform/Files.hpp"

#include "Platform/FileDescriptor.hpp"
#include "Platform/Io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace platform {
namespace fs = std::filesystem;

fs::filesystem_error fileError(const std::string& what, const fs::path& path, int errnoValue) {
    return fs::filesystem_error(what, path, std::error_code(errnoValue, std::generic_category()));
}

namespace {

bool isDirectory(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::mutex writeFaultMutex;
testing::WriteFaultHook writeFaultHook; // guarded by writeFaultMutex

std::optional<int> injectedWriteFault(const fs::path& target) {
    testing::WriteFaultHook hook;
    {
        std::lock_guard lock(writeFaultMutex);
        hook = writeFaultHook;
    }
    return hook ? hook(target) : std::nullopt;
}

} // namespace

namespace testing {
void setAtomicWriteFault(WriteFaultHook hook) {
    std::lock_guard lock(writeFaultMutex);
    writeFaultHook = std::move(hook);
}
} // namespace testing

void createDirectories(const fs::path& dir, mode_t mode) {
    if (dir.empty()) throw fileError("create directory", dir, ENOENT);
    // Collect the prefixes from the top; walking downwards creates parents first.
    std::vector<fs::path> prefixes;
    fs::path current;
    for (const auto& part : dir.lexically_normal()) {
        if (part.empty()) continue; // the empty last element of a trailing slash
        current /= part;
        prefixes.push_back(current);
    }
    for (const auto& p : prefixes) {
        if (isDirectory(p)) continue;
        if (::mkdir(p.c_str(), mode) == 0) {
            // mkdir applies the umask; this directory is our own, so set the mode we promised.
            if (::chmod(p.c_str(), mode) != 0) throw fileError("set directory mode", p, errno);
            continue;
        }
        int err = errno;
        if (err == EEXIST && isDirectory(p)) continue; // created by someone else just now
        throw fileError("create directory", p, err);
    }
}

void atomicWrite(const fs::path& target, std::string_view data, mode_t newFileMode) {
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::string leaf = ".";
    leaf.append(target.filename().string()).append(".tmp-XXXXXX");
    std::string pattern = (folder / leaf).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');

    UniqueFd fd(::mkstemp(name.data()));
    if (!fd.isOpen()) throw fileError("create temporary file", fs::path(pattern), errno);
    fs::path temp(name.data());
    bool done = false;
    ScopeGuard cleanup([&] {
        fd.reset();
        if (!done) ::unlink(temp.c_str());
    });

    mode_t mode = newFileMode;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (::fchmod(fd.get(), mode) != 0) throw fileError("set file mode", temp, errno);
    if (auto fault = injectedWriteFault(target)) {
        writeAll(fd.get(), data.substr(0, data.size() / 2));
        throw fileError("write", temp, *fault);
    }
    if (int e = writeAll(fd.get(), data)) throw fileError("write", temp, e);
    if (::fsync(fd.get()) != 0) throw fileError("flush", temp, errno);
    if (fd.close() != 0) throw fileError("close", temp, errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) throw fileError("replace", target, errno);
    done = true;

    // Make the rename itself durable; a failure here does not undo the write.
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.isOpen()) ::fsync(dir.get());
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

void copyFileInto(const fs::path& from, int out, const fs::path& outPath,
                  const std::function<void(std::int64_t written)>& wrote) {
    const UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.isOpen()) throw fileError("open", from, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw fileError("read attributes", from, errno);
    if (S_ISDIR(st.st_mode)) throw fileError("read", from, EISDIR);
    if (::fchmod(out, st.st_mode & 0777) != 0) throw fileError("set file mode", outPath, errno);

    std::vector<char> buffer(256 * 1024);
    std::int64_t written = 0;
    for (;;) {
        const ssize_t n = readSome(in.get(), buffer.data(), buffer.size());
        if (n < 0) throw fileError("read", from, errno);
        if (n == 0) break;
        if (int e = writeAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(n))))
            throw fileError("write", outPath, e);
        written += n;
        if (wrote) wrote(written);
    }
    if (::fsync(out) != 0) throw fileError("flush", outPath, errno);
}

std::string joinPath(std::string_view base, std::string_view name) {
    std::string out(base);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string readFile(const fs::path& file) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.isOpen()) throw fileError("open", file, errno);
    std::string out;
    if (int e = readAll(fd.get(), out)) throw fileError("read", file, e);
    return out;
}

} // namespace platform
