#pragma once

// What the expanded-size reader makes of one file, as a text a table of cases can compare.

#include "PelKit/Core/Models.hpp"
#include "PelKit/Update/Install/Installer.hpp"

#include "Support/ArchiveBuilder.hpp"

#include <bzlib.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace expandedsize {

inline pelkit::Url fileUrl(const std::filesystem::path& p) {
    return pelkit::Url::fromFilePath(p.string());
}

// The size found, "none", or the code and message of the refusal.
inline std::string outcome(const std::filesystem::path& file, pelkit::Installer::Format format) {
    try {
        const auto size = pelkit::Installer::expandedSize(fileUrl(file), format);
        return size ? std::to_string(*size) : "none";
    } catch (const pelkit::PelError& e) {
        return std::string(pelkit::rawValue(e.code())) + " " + e.message();
    }
}

inline std::string unreadable(const std::string& reason) {
    return "UNS_ARCHIVE_FORMAT cannot read the archive's listing: " + reason;
}

// Whether an outcome is a refusal of the listing, whatever its reason.
inline std::string zeros(std::int64_t n) {
    return std::string(static_cast<std::size_t>(n), '\0');
}

// The two zero blocks that end a tar.
inline std::string endBlocks() {
    return zeros(1024);
}

inline bool isUnreadable(const std::string& outcome) {
    return outcome.starts_with(unreadable(""));
}

// One gzip member of `data`, made in memory.
inline std::string gzipMember(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// One bzip2 stream of `data`, made in memory.
inline std::string bzip2Stream(const std::string& data) {
    std::string out(data.size() + data.size() / 100 + 600, '\0');
    auto length = static_cast<unsigned>(out.size());
    BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                             static_cast<unsigned>(data.size()), 9, 0, 0);
    out.resize(length);
    return out;
}

// A tar header with fields set by hand, its checksum made right again.
inline std::string withFields(std::string header,
                              const std::vector<std::pair<std::size_t, std::string>>& fields) {
    for (const auto& [at, bytes] : fields)
        header.replace(at, bytes.size(), bytes);
    pelsupport::setTarChecksum(header);
    return header;
}

} // namespace expandedsize
