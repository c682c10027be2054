// The architectures of a Mach-O file, from its header alone: thin files of either width and byte
// order, fat files of either slice table, and whatever is cut short, points past the end of the
// file or is no Mach-O at all.

#include "PelKit/Discovery/MachOHeader.hpp"

#include "Support/MachOBytes.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pelkit {
namespace {

// Each case's bytes are written to one file and read back by path; anything malformed yields an
// empty list rather than an error.
TEST(MachOHeader, ArchitecturesOfThinAndFatFiles) {
    using namespace pelsupport::machO;
    using pelsupport::ByteOrder;
    using pelsupport::fatMachO;
    using pelsupport::MachOWidth;
    using pelsupport::thinMachO;
    using Names = std::vector<std::string>;
    // Overwrites bytes 4 to 7, just after the magic, with the count in big-endian order; 52
    // becomes 00 00 00 34.
    auto withSliceCount = [](std::string bytes, std::uint32_t count) {
        for (int i = 0; i < 4; ++i)
            bytes[4 + i] = static_cast<char>((count >> (24 - 8 * i)) & 0xff);
        return bytes;
    };
    const std::string universal = fatMachO({x86_64, arm64});
    struct Case {
        const char* name;
        std::string bytes;
        Names expected;
    };
    // Architectures come out in slice order, and a slice of an unknown processor is dropped
    // without hiding the others.
    const std::vector<Case> cases = {
        {"thin x86_64", thinMachO(x86_64), {"x86_64"}},
        {"thin x86_64 with the library flag", thinMachO(x86_64Lib), {"x86_64"}},
        {"thin x86_64h", thinMachO(x86_64h), {"x86_64h"}},
        {"thin arm64", thinMachO(arm64), {"arm64"}},
        {"thin arm64e with its ABI bit", thinMachO(arm64e), {"arm64e"}},
        {"thin 32-bit i386", thinMachO(i386, MachOWidth::bits32), {"i386"}},
        {"thin big-endian ppc", thinMachO(ppc, MachOWidth::bits32, ByteOrder::big), {"ppc"}},
        {"fat x86_64 + arm64", universal, {"x86_64", "arm64"}},
        {"fat in the file's order", fatMachO({arm64, x86_64}), {"arm64", "x86_64"}},
        {"fat with a 64-bit slice table", fatMachO({x86_64, arm64e}, true), {"x86_64", "arm64e"}},
        {"fat of three", fatMachO({i386, x86_64, arm64}), {"i386", "x86_64", "arm64"}},
        {"a slice of an unknown processor is left out", fatMachO({{0x01000099, 0}, arm64}), {"arm64"}},
        {"thin of an unknown processor", thinMachO({0x01000099, 0}), {}},
        {"thin header cut short", thinMachO(arm64).substr(0, 20), {}},
        {"load commands past the end",
         [] {
             std::string b = thinMachO(arm64);
             b[20] = '\x40'; // 64 bytes of load commands in a file that has none
             return b;
         }(),
         {}},
        {"fat slice table cut short", universal.substr(0, 30), {}},
        {"fat slice past the end of the file", universal.substr(0, universal.size() - 1), {}},
        {"fat without slices", withSliceCount(universal, 0), {}},
        {"a class file's version where the slice count stands", withSliceCount(universal, 52), {}},
        {"magic only", universal.substr(0, 4), {}},
        {"a shell script", "#!/bin/sh\nexit 0\n", {}},
        {"empty", "", {}},
    };
    const pelsupport::TempDir dir{"pel-macho"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same file is rewritten for each case, so earlier bytes never remain.
        const auto file = dir / "tool-bin";
        pelsupport::writeText(file, c.bytes);
        EXPECT_EQ(MachOHeader::architecturesOfFile(file.string()), c.expected);
    }
}

} // namespace
} // namespace pelkit
