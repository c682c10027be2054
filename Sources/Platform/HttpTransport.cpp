/*
 * Implements an HTTPS transport over libcurl, plus the header list, error types and body sinks it
 * uses. Each request runs hop by hop, with fresh easy and multi handles per hop and redirects
 * followed here rather than by libcurl. libcurl's callbacks fill a Hop: header lines build the
 * head, the blank line ends it, and body bytes then go to the caller's BodySink. A redirect hop's
 * body is never delivered. The wait loop polls in steps of at most 100 ms, so a stop request, a
 * stall and the total time limit are all noticed. Afterwards classify turns the hop's outcome into
 * an exception or an answer.
 */
#include "Platform/HttpTransport.hpp"

#include "Platform/Errors.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/Io.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace platform {

// ---- Headers ----

HttpHeaders::HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> entries) {
    // Goes through set, so a name given twice, in any case, keeps only its last value.
    for (const auto& [name, value] : entries)
        set(name, value);
}

void HttpHeaders::add(std::string name, std::string value) {
    // Appends without looking for the name, so repeated response headers are all kept, in arrival
    // order.
    entries_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::set(std::string name, std::string value) {
    // The name is removed case-insensitively and then appended, so a replaced header moves to the
    // end of the list.
    remove(name);
    add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(entries_, [&](const auto& e) { return equalsIgnoringCase(e.first, name); });
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
    // The first match wins when a name repeats.
    for (const auto& [n, v] : entries_) {
        if (equalsIgnoringCase(n, name)) return v;
    }
    return std::nullopt;
}

// ---- Errors ----

std::string_view describe(TransportErrorKind kind) {
    switch (kind) {
    case TransportErrorKind::hostNotFound:
        return "A server with the specified hostname could not be found.";
    case TransportErrorKind::timedOut:
        return "The request timed out.";
    case TransportErrorKind::connectionLost:
        return "The network connection was lost.";
    case TransportErrorKind::other:
        break;
    }
    // Reached for other and for any value not named in the switch.
    return "The request failed.";
}

TransportError::TransportError(TransportErrorKind kind, std::string description)
    : std::runtime_error(description), kind_(kind), description_(std::move(description)) {}

RedirectRefused::RedirectRefused(std::string scheme, std::string location)
    : std::runtime_error("redirect refused: " + location), scheme_(std::move(scheme)),
      location_(std::move(location)) {}

// ---- File sink ----

void FileSink::begin(const HttpResponseHead&) {
    // Between the two resets, the earlier descriptor is closed before open runs.
    fd_.reset(); // an earlier answer's file is closed first
    // O_TRUNC empties whatever an earlier attempt left at the path; a new file gets 0600, less the
    // umask.
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd_.isOpen()) {
        throw std::filesystem::filesystem_error("cannot create file", path_,
                                                std::error_code(errno, std::generic_category()));
    }
}

void FileSink::write(std::string_view bytes) {
    // writeAll hands back an errno value, and 0 means every byte was written.
    if (int e = writeAll(fd_.get(), bytes)) {
        throw std::filesystem::filesystem_error("cannot write file", path_,
                                                std::error_code(e, std::generic_category()));
    }
}

void FileSink::close() {
    // errno is read only after close reports a failure.
    if (fd_.close() != 0) {
        throw std::filesystem::filesystem_error("cannot close file", path_,
                                                std::error_code(errno, std::generic_category()));
    }
}

// ---- Memory perform ----

namespace {

class MemorySink final : public BodySink {
public:
    explicit MemorySink(std::string& out) : out_(out) {}
    // begin runs only for the final answer, never for a followed redirect, so the body holds that
    // answer alone.
    void begin(const HttpResponseHead&) override { out_.clear(); }
    void write(std::string_view bytes) override { out_.append(bytes); }

private:
    std::string& out_;
};

} // namespace

// The sink appends straight into response.body, and the head's fields are then moved into the
// response.
HttpResponse HttpTransport::perform(const HttpRequest& request, std::stop_token stop) {
    HttpResponse response;
    MemorySink sink(response.body);
    HttpResponseHead head = perform(request, sink, std::move(stop));
    response.status = head.status;
    response.headers = std::move(head.headers);
    response.url = std::move(head.url);
    return response;
}

// ---- curl ----

namespace {

std::mutex& caMutex() {
    // Allocated once and never deleted, so the mutex stays valid even while other static objects
    // are being destroyed.
    static auto* m = new std::mutex();
    return *m;
}

std::optional<std::filesystem::path>& defaultCAFile() {
    static auto* p = new std::optional<std::filesystem::path>();
    return *p;
}

void initCurlOnce() {
    static std::once_flag once;
    // call_once does not mark the flag done when the lambda throws, so a later transport can try
    // the initialisation again.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw TransportError(TransportErrorKind::other, "The network library could not be initialised.");
        }
    });
}

// Blanks at both ends, and the line end a header line still carries.
std::string_view trim(std::string_view s) {
    return trimEnd(trimStart(s, " \t"), " \t\r\n");
}

std::optional<std::int64_t> parseLength(std::string_view s) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be a non-negative number: "12a", "" and "-1" all give nothing.
    if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
    return v;
}

bool isRedirectStatus(int status) {
    // Only these statuses are followed; 300 and 304 are returned to the caller as answers.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

using Clock = std::chrono::steady_clock;

// One hop: one request and its answer.
struct Hop {
    // These three point at objects owned by perform and its current target, and they must outlive
    // the hop.
    const HttpRequest* request = nullptr;
    const Url* url = nullptr;
    BodySink* sink = nullptr;

    int status = 0;
    HttpHeaders headers;
    bool headComplete = false;
    bool redirect = false; // the answer is a redirect we follow: its body is not wanted
    std::exception_ptr sinkError;
    std::int64_t received = 0;
    // -1 means the size is unknown, because there was no Content-Length or it did not parse.
    std::int64_t expected = -1;
    Clock::time_point lastActivity = Clock::now();
    // The last byte counts seen by onProgress, so that only a change in them counts as activity.
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;

    // Runs exactly once per hop, either from the blank line ending the head or, failing that, from
    // the first body bytes or from classify.
    void finishHead() {
        headComplete = true;
        redirect = request->followRedirects && isRedirectStatus(status) && headers.contains("Location");
        if (redirect) return;
        if (auto len = headers.get("Content-Length")) expected = parseLength(*len).value_or(-1);
        // begin may run inside a libcurl callback, so its exception is stored for classify to
        // rethrow instead of crossing libcurl's C frames.
        try {
            sink->begin(HttpResponseHead{status, headers, *url});
        } catch (...) {
            sinkError = std::current_exception();
        }
    }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    size_t n = size * count;
    hop->lastActivity = Clock::now();
    std::string_view line(data, n);
    // Example: "HTTP/1.1 200 OK" gives "200 OK" after the first space, and from_chars reads 200.
    // Any earlier interim head's headers are dropped.
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim answer (100 Continue) or the real one.
        hop->headers = HttpHeaders();
        hop->status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            auto rest = line.substr(sp + 1);
            int code = 0;
            auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
            if (ec == std::errc()) hop->status = code;
        }
        return n;
    }
    std::string_view t = trim(line);
    if (t.empty()) {
        // A blank line after a 1xx status ends an interim head, which is skipped; a status that
        // did not parse (0) is treated as final.
        if (hop->status >= 200 || hop->status == 0) {
            hop->finishHead();
            // Stop reading at once: the body of a followed redirect or a failed sink is not wanted.
            if (hop->redirect || hop->sinkError) return 0;
        }
        return n;
    }
    auto colon = t.find(':');
    // Lines without a colon, or with an empty name, are ignored.
    if (colon != std::string_view::npos && colon > 0) {
        hop->headers.add(std::string(t.substr(0, colon)), std::string(trim(t.substr(colon + 1))));
    }
    return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    size_t n = size * count;
    hop->lastActivity = Clock::now();
    // Covers body bytes that arrive before any blank line finished the head.
    if (!hop->headComplete) hop->finishHead();
    // Returning fewer bytes than given makes libcurl end the transfer with CURLE_WRITE_ERROR.
    if (hop->redirect || hop->sinkError) return 0;
    try {
        hop->sink->write(std::string_view(data, n));
        hop->received += static_cast<std::int64_t>(n);
        if (hop->request->progress) hop->request->progress(hop->received, hop->expected);
    } catch (...) {
        hop->sinkError = std::current_exception();
        return 0;
    }
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* hop = static_cast<Hop*>(user);
    // libcurl calls this periodically even while idle, so only changed counts refresh
    // lastActivity, which the stall time-out measures from.
    if (dlnow != hop->lastDown || ulnow != hop->lastUp) {
        hop->lastDown = dlnow;
        hop->lastUp = ulnow;
        hop->lastActivity = Clock::now();
    }
    return 0;
}

} // namespace

namespace detail {

// Maps libcurl codes onto the three kinds callers tell apart; any code not listed becomes other.
TransportErrorKind kindForCurlCode(int code) {
    switch (static_cast<CURLcode>(code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return TransportErrorKind::hostNotFound;
    case CURLE_OPERATION_TIMEDOUT:
        return TransportErrorKind::timedOut;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return TransportErrorKind::connectionLost;
    default:
        return TransportErrorKind::other;
    }
}

} // namespace detail

namespace {

struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string otherDescription(CURLcode code, const char* errorBuffer) {
    if (code == CURLE_COULDNT_CONNECT) return "Could not connect to the server.";
    if (code == CURLE_PEER_FAILED_VERIFICATION) return "The certificate for this server is invalid.";
    if (code == CURLE_SSL_CONNECT_ERROR)
        return "A TLS error occurred and a secure connection to the server cannot be made.";
    // libcurl's own message for this transfer is preferred when the buffer was filled; trim drops
    // the line end it may carry.
    std::string detail = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
    return fmt::format("The request failed: {}.", trim(detail));
}

TransportError timedOutError() {
    return TransportError(TransportErrorKind::timedOut, std::string(describe(TransportErrorKind::timedOut)));
}

// The request's CA file, else the process-wide one tests set.
std::optional<std::filesystem::path> caFileFor(const HttpRequest& request) {
    if (request.caFile) return request.caFile;
    // Only the shared default needs the lock, because a request's own CA file is not shared.
    std::lock_guard lock(caMutex());
    return defaultCAFile();
}

// Where the next hop goes and how; a followed redirect changes it.
struct HopTarget {
    Url url;
    std::string method;
    // True for every method except GET and HEAD, and turned off when a redirect changes the
    // request into a GET.
    bool sendBody = false;
    // Example: maxRedirects 2 lets two redirects through, and a third one throws.
    int redirectsLeft = 0;
};

// The libcurl handles of one hop and what the easy handle points into.
struct Handles {
    // Each hop builds a fresh set, and a failed init is thrown by the constructor rather than
    // used.
    std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
    std::unique_ptr<CURLM, MultiDeleter> multi{curl_multi_init()};
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<curl_slist, SlistDeleter> headerList;

    Handles() {
        if (!easy || !multi)
            throw TransportError(TransportErrorKind::other, "The network library is out of memory.");
    }

    void appendHeader(const std::string& line) {
        // On failure the old list stays owned. On success the result is the list's head, possibly
        // the same pointer, so the old one is released, not freed, before it is taken over.
        curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
        if (!next) throw TransportError(TransportErrorKind::other, "The network library is out of memory.");
        (void)headerList.release();
        headerList.reset(next);
    }
};

// Sets up the easy handle for one hop: its target, method, headers and body, our callbacks into
// `hop`, the stall bound on connecting and the CA file.
void configure(Handles& handles, Hop& hop, const HttpRequest& request, const HopTarget& target,
               const std::optional<std::filesystem::path>& caFile) {
    CURL* e = handles.easy.get();
    const std::string& method = target.method;
    for (const auto& [name, value] : request.headers.entries()) {
        // An empty value is sent as "Name;", because libcurl reads "Name:" with nothing after it
        // as removing that header.
        handles.appendHeader(value.empty() ? name + ";" : name + ": " + value);
    }
    handles.appendHeader("Expect:"); // no 100-continue round trip for uploads

    curl_easy_setopt(e, CURLOPT_URL, target.url.text().c_str());
    // Only https is allowed even at libcurl's level, and FOLLOWLOCATION stays off because
    // followRedirect handles redirects.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its own time-outs, which matters when several threads
    // make requests.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, handles.errorBuffer);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, handles.headerList.get());
    // Through a proxy, its "200 Connection established" is not the server's answer.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    // Switching progress on is what makes onProgress run, and onProgress feeds the stall
    // detection.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &hop);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.stallTimeout.count()));
    if (caFile) curl_easy_setopt(e, CURLOPT_CAINFO, caFile->c_str());
    // HEAD fetches no body. POST sends the body. GET is libcurl's default. Any other method,
    // including a POST without a body, goes out as a custom request.
    if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "POST" && target.sendBody) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        // libcurl is given a pointer into request.body, not a copy, so the request must stay alive
        // for the whole hop.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    } else if (method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (target.sendBody) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
        }
    }
}

// How the multi loop left a hop: libcurl's result when it finished, none when it timed out.
struct HopEnd {
    std::optional<CURLcode> result;
    bool timedOut = false; // no activity for the stall time-out, or past the total one
};

// Runs one hop until libcurl is done with it, it stalls or the request's total time is up; a stop
// wakes the wait and cancels it.
HopEnd runHop(Handles& handles, Hop& hop, const HttpRequest& request, Clock::time_point started,
              const std::stop_token& stop) {
    CURLM* multi = handles.multi.get();
    CURL* e = handles.easy.get();
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
        throw TransportError(TransportErrorKind::other, "The network library refused the request.");
    }
    HopEnd end;
    {
        // Wakes curl_multi_poll at once, so a stop is seen without waiting out the poll.
        std::stop_callback wakeOnStop(stop, [multi] { curl_multi_wakeup(multi); });
        hop.lastActivity = Clock::now();
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                curl_multi_remove_handle(multi, e);
                throw TransportError(TransportErrorKind::other, "The network library failed.");
            }
            if (running == 0) break;
            // The handle is detached before throwing, while Handles is still alive.
            if (stop.stop_requested()) {
                curl_multi_remove_handle(multi, e);
                throw Cancelled();
            }
            auto now = Clock::now();
            // Example: with a 30 s stall bound and activity 25 s ago, 5 s are left, so the wait is
            // min(5 s, total left, 100 ms), which is 100 ms.
            auto idleLeft = request.stallTimeout - (now - hop.lastActivity);
            auto totalLeft = request.totalTimeout - (now - started);
            if (idleLeft <= Clock::duration::zero() || totalLeft <= Clock::duration::zero()) {
                end.timedOut = true;
                break;
            }
            auto wait = std::min({std::chrono::duration_cast<std::chrono::milliseconds>(idleLeft),
                                  std::chrono::duration_cast<std::chrono::milliseconds>(totalLeft),
                                  std::chrono::milliseconds(100)});
            // A wait rounded down to 0 ms becomes 1 ms, so the loop does not spin.
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long>(wait.count(), 1)), nullptr);
        }
        // A timed-out hop never finished, so it has no message to read.
        if (!end.timedOut) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE) end.result = msg->data.result;
            }
        }
    }
    // Detached before Handles is destroyed, which releases the easy handle.
    curl_multi_remove_handle(multi, e);
    return end;
}

// Throws what a failed hop amounts to; returns when the hop gave an answer or a redirect to follow.
// A failing sink is reported before anything else, as its own error.
void classify(const HopEnd& end, Hop& hop, const char* errorBuffer) {
    // A failing sink also aborts the transfer, as CURLE_WRITE_ERROR, so its own error must be
    // rethrown first.
    if (hop.sinkError) std::rethrow_exception(hop.sinkError);
    if (end.timedOut) throw timedOutError();
    if (!end.result)
        throw TransportError(TransportErrorKind::other, "The network library lost the transfer.");
    const CURLcode result = *end.result;
    // Returning 0 for a followed redirect's body is how libcurl was stopped on purpose, so that
    // code counts as success.
    bool abortedByUs = result == CURLE_WRITE_ERROR && hop.redirect;
    if (result != CURLE_OK && !abortedByUs) {
        auto kind = detail::kindForCurlCode(result);
        throw TransportError(kind, kind == TransportErrorKind::other ? otherDescription(result, errorBuffer)
                                                                     : std::string(describe(kind)));
    }
    // Makes sure a final answer reaches the sink's begin even when no callback finished the head.
    if (!hop.headComplete) hop.finishHead();
    if (hop.sinkError) std::rethrow_exception(hop.sinkError);
}

// Points `target` at the redirect's location. We follow redirects ourselves, so a downgrade is refused
// before anything goes there; 303, and 301/302 after a POST, go on as a GET without a body.
void followRedirect(const Hop& hop, HopTarget& target) {
    // A hop is only marked as a redirect when Location is present, so this lookup has a value.
    std::string location = *hop.headers.get("Location");
    auto next = target.url.resolve(location);
    if (!next) throw RedirectRefused("", location);
    if (next->scheme() != "https") throw RedirectRefused(next->scheme(), location);
    // The scheme is checked before the count, so a downgrade is refused as such even when no
    // redirects are left.
    if (target.redirectsLeft <= 0)
        throw TransportError(TransportErrorKind::other, "There were too many redirects.");
    --target.redirectsLeft;
    // 303 turns into a GET, except for HEAD. 307 and 308 keep both the method and the body.
    if (hop.status == 303 && target.method != "HEAD") {
        target.method = "GET";
        target.sendBody = false;
    } else if ((hop.status == 301 || hop.status == 302) && target.method == "POST") {
        target.method = "GET";
        target.sendBody = false;
    }
    target.url = *next;
}

} // namespace

CurlTransport::CurlTransport() {
    initCurlOnce();
}

HttpResponseHead CurlTransport::perform(const HttpRequest& request, BodySink& sink, std::stop_token stop) {
    if (request.url.scheme() != "https") {
        throw TransportError(TransportErrorKind::other, "Only https URLs are supported.");
    }
    const std::optional<std::filesystem::path> caFile = caFileFor(request);

    const auto started = Clock::now();
    // Example: a PUT starts with sendBody set; GET and HEAD never send a body.
    HopTarget target{request.url, request.method, request.method != "GET" && request.method != "HEAD",
                     request.maxRedirects};

    for (;;) {
        if (stop.stop_requested()) throw Cancelled();

        // Each hop gets new handles and a new Hop, while the sink is shared across hops; only the
        // final answer ever calls begin on it.
        Handles handles;
        Hop hop;
        hop.request = &request;
        hop.url = &target.url;
        hop.sink = &sink;

        configure(handles, hop, request, target, caFile);
        classify(runHop(handles, hop, request, started, stop), hop, handles.errorBuffer);
        if (!hop.redirect) return HttpResponseHead{hop.status, std::move(hop.headers), target.url};

        followRedirect(hop, target);
        // The total time limit is also checked between hops, so a chain of quick redirects cannot
        // outrun it.
        if (Clock::now() - started >= request.totalTimeout) throw timedOutError();
    }
}

HttpTransport& defaultTransport() {
    static auto* transport = new CurlTransport(); // never destroyed: workers may still use it at exit
    return *transport;
}

namespace testing {

void setDefaultCAFile(std::optional<std::filesystem::path> path) {
    // The same lock that caFileFor takes, so a request never reads a half-assigned path.
    std::lock_guard lock(caMutex());
    defaultCAFile() = std::move(path);
}

} // namespace testing

} // namespace platform
