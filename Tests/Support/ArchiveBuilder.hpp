#pragma once

// Archive fixtures built from a folder tree (fixture bundles, package stand-ins, links). Each builder
// packs the folder's contents, not the folder itself, runs the machine's real tools directly (not
// through pelkit::Proc, so a test's tool overrides and time-out caps do not reach them) and throws
// std::runtime_error when a tool fails.
//
//     auto zip = pelsupport::buildZip(tree, dir / "Foo.zip");   // Foo.app at the top of the archive
//
// Symbolic links are stored as links in every format.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace pelsupport {

// `zip -r -y`: links kept as links.
std::filesystem::path buildZip(const std::filesystem::path& folder, const std::filesystem::path& out);
// tar, gzip-compressed.
std::filesystem::path buildTarGz(const std::filesystem::path& folder, const std::filesystem::path& out);
// tar, bzip2-compressed.
std::filesystem::path buildTarBz2(const std::filesystem::path& folder, const std::filesystem::path& out);
// The disk-image stand-in the fake `hdiutil` mounts: an uncompressed tar of the volume's contents
// followed by a 512-byte trailer that begins "koly" and, as a real image's does, records the
// image's size as a big-endian sector count at byte 492 (zeros elsewhere): the tar's size in
// 512-byte sectors.
std::filesystem::path buildDiskImage(const std::filesystem::path& folder, const std::filesystem::path& out);
// The same stand-in recording `sectors` as the image's size.
std::filesystem::path buildDiskImageOfSectors(const std::filesystem::path& folder,
                                              const std::filesystem::path& out, std::uint64_t sectors);
// Foo.app (com.example.foo) in `tree` with 3 MiB of zeros (a few kilobytes packed) and 5000 bytes
// that do not compress: a tree to pack. Returns `tree`.
std::filesystem::path packableFooTree(const std::filesystem::path& tree);
// `gzip -c file`: a gzip stream that is no tar.
std::filesystem::path gzipFile(const std::filesystem::path& file, const std::filesystem::path& out);

// Raw tar pieces, for archives no tool writes.
// `v` in octal, zero-padded to `width` - 1 digits and NUL-ended: a header's number field.
std::string tarOctal(std::uint64_t v, std::size_t width);
// One header block with POSIX magic; `sizeField` is the raw 12-byte size field. Its checksum is
// the sum of its bytes taken as unsigned, or as signed (the form of old writers).
std::string tarHeader(const std::string& name, const std::string& sizeField, char type,
                      bool signedChecksum = false);
// Recomputes a header's checksum after its bytes were changed.
void setTarChecksum(std::string& header, bool signedChecksum = false);
// `data` padded with NULs to whole 512-byte blocks.
std::string tarBlocks(std::string data);
// An extended header's records ("<length> <key>=<value>\n" each) as a header of `type` and its data.
std::string paxHeader(const std::vector<std::pair<std::string, std::string>>& records, char type = 'x');
// One such record, its length counting its own digits.
std::string paxRecord(const std::string& key, const std::string& value);
// An extended header of `type` holding `data` as it is, records or not.
std::string paxHeaderOf(const std::string& data, char type = 'x');
// A tar header with fields set by hand (each at its offset), its checksum made right again.
std::string withFields(std::string header, const std::vector<std::pair<std::size_t, std::string>>& fields);
// A size field in base 256, as writers put sizes past the octal field's reach.
std::string base256(std::int64_t size);
// `n` NUL bytes.
std::string zeros(std::int64_t n);
// The two zero blocks that end a tar.
std::string endBlocks();
// An old sparse header whose map goes on in extension blocks: its pieces all empty of data but
// none of them the empty piece that ends a map, its extended flag set.
std::string oldSparseHeader(const std::string& name);
// A mebibyte of extension blocks, each saying another follows but the last when `ends`.
std::string sparseExtensions(bool ends);

// Compressed pieces, made in memory.
// One gzip member of `data` at `level` (1 for data that does not compress).
std::string gzipMemberAt(const std::string& data, int level);
std::string gzipMember(const std::string& data);
// One bzip2 stream of `data`.
std::string bzip2Stream(const std::string& data);
using Pack = std::string (*)(const std::string&);
// `data` written as the same compressed piece `times` over: GiBs in a few KB.
std::string repeated(Pack pack, const std::string& data, std::int64_t times);

// Runs a real tool by absolute path in `workingDirectory` (empty: the current one), standard output and
// error captured together; throws std::runtime_error with that output on a non-zero exit.
void runRealTool(const std::vector<std::string>& argv, const std::filesystem::path& workingDirectory = {});

} // namespace pelsupport
