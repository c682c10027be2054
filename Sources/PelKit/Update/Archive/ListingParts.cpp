// The pieces the readers of zips and tars share: what stays of the entries they meet, the file
// they read, and how they stop or refuse.

#include "PelKit/Update/Archive/ListingInternal.hpp"

#include "Platform/Errors.hpp"
#include "Platform/FreeSpace.hpp"
#include "Platform/Io.hpp"
#include "Platform/Unicode.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pelkit::listing {

void checkStop(const Bounds& bounds) {
    if (bounds.stop.stop_requested()) throw platform::Cancelled();
}

namespace {

// The path as the volume names the file: no leading "/", no empty or "." components, and case and
// composition folded only where the volume folds them.
std::string volumeName(std::string_view path, platform::NameFolding folding) {
    std::string name;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") {
            if (!name.empty()) name += '/';
            name += part;
        }
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    if (folding == platform::NameFolding::none) return name;
    return platform::unicode::toLowerNFC(platform::unicode::toValidUtf8(name));
}

std::uint64_t hashed(std::string_view name) {
    return std::hash<std::string_view>{}(name);
}

} // namespace

WhatStays::WhatStays(const Bounds& bounds) : bounds_(bounds) {}

void WhatStays::occupy(std::int64_t bytes) {
    onDisk_ = add_sat(onDisk_, bytes);
}

void WhatStays::addFolder(std::string_view name) {
    if (name.empty() || full() || !folders_.insert(hashed(name)).second) return;
    occupy(std::max<std::int64_t>(bounds_.blockSize, 1));
    parentsOf(name);
}

void WhatStays::parentsOf(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) addFolder(name.substr(0, slash));
}

std::int64_t WhatStays::file(std::string_view path, std::int64_t size) {
    const std::string name = volumeName(path, bounds_.folding);
    parentsOf(name);
    if (size <= 0) return 0;
    const std::int64_t block = std::max<std::int64_t>(bounds_.blockSize, 1);
    if (full()) {
        occupy(platform::inWholeBlocks(size, block));
        return size;
    }
    // A collision counts two files as one: a smaller count, but the unpacker's work is still bounded
    // by what the listing decompressed.
    auto [it, added] = sizes_.try_emplace(hashed(name), 0);
    if (added) ++entries_;
    const std::int64_t before = it->second;
    if (size <= before) return 0;
    it->second = size;
    occupy(platform::inWholeBlocks(size, block) - platform::inWholeBlocks(before, block));
    return size - before;
}

void WhatStays::folder(std::string_view path) {
    addFolder(volumeName(path, bounds_.folding));
}

void WhatStays::symbolicLink(std::string_view path) {
    parentsOf(volumeName(path, bounds_.folding));
    occupy(std::max<std::int64_t>(bounds_.blockSize, 1));
}

void WhatStays::hardLink(std::string_view path, std::string_view target) {
    parentsOf(volumeName(path, bounds_.folding));
    // The copy counted so far stays with the link; the target's next copy counts whole. A target
    // past the remembered paths is not held, and its copies count whole anyway.
    const auto it = sizes_.find(hashed(volumeName(target, bounds_.folding)));
    if (it != sizes_.end()) it->second = 0;
}

void WhatStays::attributes(std::int64_t bytes) {
    occupy(platform::inWholeBlocks(bytes, std::max<std::int64_t>(bounds_.blockSize, 1)));
}

void Whereabouts::at(std::string_view record, std::int64_t offset) {
    record_ = record;
    offset_ = offset;
    named_ = false;
    cut_ = false;
    name_.clear();
}

void Whereabouts::named(std::string_view name) {
    named_ = true;
    cut_ = name.size() > kNameShown;
    name_.assign(name.substr(0, kNameShown));
}

std::string Whereabouts::said() const {
    if (record_.empty()) return {};
    std::string text = fmt::format(" for the {} at offset {}", record_, offset_);
    if (named_)
        text +=
            fmt::format(" (entry \"{}\"{})", platform::unicode::escapedForReport(name_), cut_ ? "..." : "");
    return text;
}

void unreadable(std::string_view reason) {
    throw Refusal(std::string(reason));
}

PelError refusedAt(std::string_view reason, const Whereabouts& where) {
    return PelError(ErrorCode::UNS_ARCHIVE_FORMAT,
                    fmt::format("cannot read the archive's listing: {}{}", reason, where.said()));
}

File::File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

std::optional<std::int64_t> File::size() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

std::optional<std::string> File::readAt(std::int64_t offset, std::size_t n) const {
    if (offset < 0) return std::nullopt;
    std::string bytes(n, '\0');
    if (readFullAt(offset, bytes.data(), n) < n) return std::nullopt;
    return bytes;
}

std::size_t File::readFullAt(std::int64_t offset, char* into, std::size_t n) const {
    if (offset < 0) return 0;
    return platform::readFullAt(fd_.get(), into, n, static_cast<off_t>(offset)).bytes;
}

ssize_t File::read(char* into, std::size_t n) const {
    return platform::readSome(fd_.get(), into, n);
}

} // namespace pelkit::listing
