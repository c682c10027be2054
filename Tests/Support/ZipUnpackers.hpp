#pragma once

// What the real unpackers of zips write: unzip (the stand-in for the Mac's own), bsdtar reading the
// file, and bsdtar reading it from a pipe (as a stream of local headers).

#include "Support/ArchiveBuilder.hpp"
#include "Support/FakeTools.hpp"
#include "Support/TempDir.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace listingoutcome {

// Runs `sh -c script` with the arguments, in `folder`.
inline void shell(const std::string& script, const std::vector<std::string>& args,
                  const std::filesystem::path& folder = {}) {
    std::vector<std::string> argv{*pelsupport::FakeTools::realTool("sh"), "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    pelsupport::runRealTool(argv, folder);
}

enum class Unpacker { unzip, bsdtar, bsdtarStreaming };

// The apparent sizes of the regular files `unpacker` leaves of `archive`, whatever it says of it
// on the way.
inline std::int64_t unpackedBy(Unpacker unpacker, const std::filesystem::path& archive,
                               const std::filesystem::path& into) {
    std::filesystem::remove_all(into);
    std::filesystem::create_directories(into);
    const std::string script = unpacker == Unpacker::unzip    ? "\"$0\" -qq -o \"$1\" -d \"$2\" || true"
                               : unpacker == Unpacker::bsdtar ? "\"$0\" -xf \"$1\" -C \"$2\" || true"
                                                              : "cat \"$1\" | \"$0\" -xf - -C \"$2\" || true";
    shell(script, {*pelsupport::FakeTools::realTool(unpacker == Unpacker::unzip ? "unzip" : "bsdtar"),
                   archive.string(), into.string()});
    const std::int64_t bytes = pelsupport::regularFileBytes(into);
    std::filesystem::remove_all(into);
    return bytes;
}

} // namespace listingoutcome
