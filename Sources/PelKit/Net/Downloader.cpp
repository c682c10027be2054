#include "PelKit/Net/Downloader.hpp"

#include "PelKit/Core/InUse.hpp"
#include "PelKit/Core/Models.hpp"
#include "PelKit/Core/SpaceLimit.hpp"
#include "PelKit/Core/TempNames.hpp"
#include "Platform/Errors.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/Files.hpp"
#include "Platform/FreeSpace.hpp"
#include "Platform/Io.hpp"
#include "Platform/Saturating.hpp"
#include "Platform/Sha256.hpp"
#include "Platform/Uuid.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace pelkit {

namespace fs = std::filesystem;
using platform::add_sat;
using platform::fileError;
using platform::HttpRequest;
using platform::HttpResponseHead;
using platform::TransportError;
using platform::TransportErrorKind;
using platform::Url;

namespace {

// "bytes <first>-<last>/<total or *>": the first byte and, when known, the total.
struct ContentRange {
    std::int64_t first = 0;
    std::optional<std::int64_t> total;
};

std::optional<std::int64_t> parseNonNegative(std::string_view s) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
    return v;
}

std::optional<ContentRange> parseContentRange(const std::optional<std::string>& header) {
    if (!header) return std::nullopt;
    std::string_view h = *header;
    if (!h.starts_with("bytes ")) return std::nullopt;
    h.remove_prefix(6);
    auto dash = h.find('-');
    auto slash = h.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash)
        return std::nullopt;
    auto first = parseNonNegative(h.substr(0, dash));
    if (!first) return std::nullopt;
    ContentRange range{*first, std::nullopt};
    auto total = h.substr(slash + 1);
    if (total != "*") {
        range.total = parseNonNegative(total);
        if (!range.total) return std::nullopt;
    }
    return range;
}

// If-Range needs a strong validator: a strong ETag, else Last-Modified.
std::optional<std::string> validatorOf(const platform::HttpHeaders& headers) {
    if (auto etag = headers.get("ETag"); etag && !etag->empty() && !etag->starts_with("W/")) return etag;
    if (auto modified = headers.get("Last-Modified"); modified && !modified->empty()) return modified;
    return std::nullopt;
}

// The size error of a file that outgrew what was published or announced.
PelError tooLarge(std::int64_t bytes, std::int64_t bound) {
    return PelError(ErrorCode::SRC_FEED_MALFORMED, fmt::format("size mismatch {} vs {}", bytes, bound));
}

// How often the free space of a transfer without a published size is read again.
constexpr std::int64_t kRecheckBytes = std::int64_t{4} << 20;

// The running estimate of the free space on the volume of a download whose size nobody published.
// The free space is read afresh when an answer begins (the file then holds only the bytes kept,
// already counted by the volume) and again every few MiB; in between, the bytes written are
// counted off. Within an answer a new reading only ever lowers the estimate, so a volume that
// accounts for writes late still stops the transfer in time, and space taken meanwhile by others
// is seen at the next reading.
class FreeSpaceEstimate {
public:
    FreeSpaceEstimate(const FreeSpaceQuery& query, const fs::path& folder) : query_(query), folder_(folder) {}

    void read() {
        free_ = query();
        sinceRead_ = 0;
    }
    // Throws ENV_DISK_FULL when `bytes` more would leave less than the reserve.
    void check(std::int64_t bytes) const {
        if (!free_) return;
        if (bytes > 0 && bytes > *free_ - kReserve)
            throw PelError(ErrorCode::ENV_DISK_FULL,
                           fmt::format("need ~{} bytes free, have {}", add_sat(bytes, kReserve), *free_));
    }
    // check(bytes), then counts them as written.
    void take(std::int64_t bytes) {
        if (sinceRead_ >= kRecheckBytes) {
            if (auto fresh = query(); fresh && (!free_ || *fresh < *free_)) free_ = fresh;
            sinceRead_ = 0;
        }
        check(bytes);
        if (free_) *free_ -= bytes;
        sinceRead_ += bytes;
    }

private:
    std::optional<std::int64_t> query() const {
        auto free = query_(Url::fromFilePath(folder_.string()));
        if (free && *free < 0) free = 0;
        return free;
    }

    const FreeSpaceQuery& query_;
    const fs::path& folder_;
    std::optional<std::int64_t> free_; // estimated free bytes now
    std::int64_t sinceRead_ = 0;
};

// Ends an error answer's body at a bound; the answer is then judged by its status.
struct BodyCut {};

} // namespace

// The temporary file of one download, kept across its attempts.
struct Downloader::Partial {
    fs::path path;
    platform::UniqueFd fd;
    std::int64_t size = 0; // bytes on disk, contiguous from byte 0
    // The digest of those bytes so far, so the finished file needs no second read.
    std::optional<platform::Sha256> hash;
    // A file made in the download cache's folder must not be swept while it grows.
    std::optional<InUse> inUse;
    // Set while the bytes on disk are the start of a whole-file answer that can be continued.
    std::optional<std::string> validator;

    Partial() = default;
    Partial(const Partial&) = delete;
    Partial& operator=(const Partial&) = delete;
    ~Partial() { discard(); }

    void create(const fs::path& dir) {
        if (fd.isOpen()) return;
        path = dir / tempnames::fresh(tempnames::kDownloadReceiving);
        fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd.isOpen()) {
            int e = errno;
            path.clear();
            throw fileError("create download file", dir, e);
        }
        inUse.emplace(path);
        hash.emplace();
    }
    // Hands the file over: it is no longer removed here.
    fs::path release() {
        closeFile();
        inUse.reset();
        return std::exchange(path, {});
    }
    void closeFile() {
        if (fd.close() != 0) throw fileError("close download file", path, errno);
    }
    void discard() noexcept {
        fd.reset();
        if (!path.empty()) ::unlink(path.c_str());
        path.clear();
        inUse.reset();
    }
};

// Writes one attempt's answer into the temporary file: appended after what is there when the
// server continues at exactly that byte (206), from byte 0 otherwise.
class Downloader::AttemptSink final : public platform::BodySink {
public:
    // `freeSpace` is set for a download bounded by the volume's free space.
    AttemptSink(Partial& file, std::int64_t resumeFrom, const std::optional<SizeLimit>& limit,
                std::optional<FreeSpaceEstimate> freeSpace, const platform::ProgressHandler& progress,
                const DownloaderOptions& options)
        : file_(file), resumeFrom_(resumeFrom), limit_(limit), freeSpace_(std::move(freeSpace)),
          progress_(progress), writeFault_(options.writeFault) {}

    void begin(const HttpResponseHead& head) override {
        std::int64_t start = 0;
        std::optional<std::int64_t> total;
        if (resumeFrom_ > 0 && head.status == 206) {
            auto range = parseContentRange(head.headers.get("Content-Range"));
            if (range && range->first == resumeFrom_) {
                continued_ = true;
                start = resumeFrom_;
                total = range->total;
            }
        }
        // Only when something must go: truncating a fresh file makes some file systems flush
        // the whole file to disk when it is closed.
        if (file_.size != start && ::ftruncate(file_.fd.get(), start) != 0)
            throw fileError("truncate download file", file_.path, errno);
        if (::lseek(file_.fd.get(), start, SEEK_SET) < 0)
            throw fileError("seek download file", file_.path, errno);
        // A continued answer extends the digest of the bytes kept; any other starts it afresh.
        if (file_.size != start || start == 0) file_.hash.emplace();
        file_.size = start;
        if (!continued_) file_.validator = head.status == 200 ? validatorOf(head.headers) : std::nullopt;

        expected_ = -1;
        if (auto length = head.headers.get("Content-Length")) {
            if (auto n = parseNonNegative(*length)) expected_ = add_sat(start, *n);
        }
        if (expected_ < 0 && total) expected_ = *total;
        status_ = continued_ ? 200 : head.status;
        head_ = head;
        // An announced length beyond the bound is refused before its first byte.
        if (status_ == 200 && limit_ && expected_ > limit_->most)
            throw tooLarge(expected_, limit_->published);
        // Read once the file holds only what is kept, so the bytes on disk are already counted.
        if (freeSpace_) {
            freeSpace_->read();
            if (expected_ >= 0) freeSpace_->check(expected_ - start);
        }
    }

    void write(std::string_view bytes) override {
        const std::int64_t after = file_.size + static_cast<std::int64_t>(bytes.size());
        const bool pastAnnounced = expected_ >= 0 && after > expected_;
        const bool pastLimit = limit_ && after > limit_->most;
        if (pastAnnounced || pastLimit) {
            if (status_ != 200) throw BodyCut{};
            throw pastLimit ? tooLarge(after, limit_->published) : tooLarge(after, expected_);
        }
        if (freeSpace_) freeSpace_->take(static_cast<std::int64_t>(bytes.size()));
        int failed = writeFault_ ? writeFault_(file_.size).value_or(0) : 0;
        if (failed == 0) failed = platform::writeAll(file_.fd.get(), bytes);
        if (failed == ENOSPC || failed == EDQUOT) {
            throw PelError(ErrorCode::ENV_DISK_FULL,
                           fmt::format("download stopped after {} bytes: {}", file_.size,
                                       std::generic_category().message(failed)));
        }
        if (failed != 0) throw fileError("write download", file_.path, failed);
        file_.hash->update(bytes);
        file_.size += static_cast<std::int64_t>(bytes.size());
        if (progress_) progress_(file_.size, expected_);
    }

    int status() const { return status_; }
    const HttpResponseHead& head() const { return head_; }

private:
    Partial& file_;
    std::int64_t resumeFrom_;
    const std::optional<SizeLimit>& limit_;
    std::optional<FreeSpaceEstimate> freeSpace_;
    const platform::ProgressHandler& progress_;
    const std::function<std::optional<int>(std::int64_t)>& writeFault_;
    HttpResponseHead head_;
    bool continued_ = false;
    std::int64_t expected_ = -1;
    int status_ = 0;
};

namespace {

bool retryable(const TransportError& e) {
    return e.kind() == TransportErrorKind::timedOut || e.kind() == TransportErrorKind::connectionLost;
}

} // namespace

Downloader::Downloader(std::string userAgent, DownloaderOptions options)
    : userAgent_(std::move(userAgent)), options_(std::move(options)),
      sleeper_(options_.sleeper ? *options_.sleeper : platform::systemSleeper()),
      transport_(options_.transport ? *options_.transport : platform::defaultTransport()),
      temporaryDirectory_(options_.temporaryDirectory.empty() ? fs::temp_directory_path()
                                                              : options_.temporaryDirectory) {}

Downloader::Result Downloader::download(const Url& url, const platform::ProgressHandler& progress,
                                        std::stop_token stop, const fs::path& directory,
                                        std::optional<SizeLimit> limit,
                                        std::optional<VolumeQueries> volumes) {
    if (volumes) requireQuery(volumes->freeBytes, "Downloader::download");
    Partial partial; // removed on every way out but success
    const fs::path& folder = directory.empty() ? temporaryDirectory_ : directory;
    for (int attempt = 1;; ++attempt) {
        try {
            Result result = runOnce(url, partial, folder, progress, limit, volumes, stop);
            if (result.status == 200) result.sha256 = partial.hash->finalHex();
            result.file = partial.release();
            return result;
        } catch (const TransportError& e) {
            if (!retryable(e)) throw;
            if (attempt >= maxRetries) {
                throw PelError(ErrorCode::NET_TIMEOUT, fmt::format("download failed after {} attempts: {}",
                                                                   maxRetries, e.description()));
            }
        }
        auto wait = attempt == 1 ? std::chrono::seconds(2) : std::chrono::seconds(8);
        if (!sleeper_.sleepFor(wait, stop)) throw platform::Cancelled();
    }
}

Downloader::Result Downloader::runOnce(const Url& url, Partial& partial, const fs::path& directory,
                                       const platform::ProgressHandler& progress,
                                       const std::optional<SizeLimit>& limit,
                                       const std::optional<VolumeQueries>& volumes, std::stop_token stop) {
    partial.create(directory);
    HttpRequest request;
    request.url = url;
    request.headers.set("User-Agent", userAgent_);
    request.stallTimeout = options_.requestTimeout;
    request.totalTimeout = options_.resourceTimeout;
    request.caFile = options_.caFile;
    std::int64_t resumeFrom = 0;
    if (partial.size > 0 && partial.validator) {
        // Continue where the last attempt stopped, unless the file changed meanwhile: then the
        // server sends it whole (200).
        resumeFrom = partial.size;
        request.headers.set("Range", fmt::format("bytes={}-", resumeFrom));
        request.headers.set("If-Range", *partial.validator);
    }
    std::optional<FreeSpaceEstimate> freeSpace;
    if (volumes) freeSpace.emplace(volumes->freeBytes, directory);
    AttemptSink sink(partial, resumeFrom, limit, std::move(freeSpace), progress, options_);
    try {
        HttpResponseHead head = transport_.perform(request, sink, std::move(stop));
        return Result{{}, sink.status(), std::move(head.url), std::move(head.headers), {}};
    } catch (const BodyCut&) {
        // Not the file: what was kept of the body goes with its status.
        return Result{{}, sink.status(), sink.head().url, sink.head().headers, {}};
    }
}

// ---- moving the finished file ----

void moveFile(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    if (errno != EXDEV) throw fileError("move file", from, errno);

    // Another file system: copy beside the destination, flush, rename into place, unlink.
    const fs::path staging = to.parent_path() / (tempnames::fresh(tempnames::kDownloadMoving) +
                                                 std::string(tempnames::kDownloadMovingEnd));
    platform::UniqueFd out(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.isOpen()) throw fileError("create file", staging, errno);
    platform::ScopeGuard dropStaging([&] {
        out.reset();
        ::unlink(staging.c_str());
    });
    platform::copyFileInto(from, out.get(), staging);
    if (out.close() != 0) throw fileError("close file", staging, errno);
    if (::rename(staging.c_str(), to.c_str()) != 0) throw fileError("move file", to, errno);
    dropStaging.dismiss();
    ::unlink(from.c_str()); // the file is in place; a leftover source is only litter
}

} // namespace pelkit
