/*
 * Computes SHA-256 digests through OpenSSL's EVP interface and writes them as lower-case hex. A
 * Sha256 object owns one digest context, which its constructor sets up. Callers feed it bytes with
 * update and end with finalHex, which finalizes that context. sha256Hex hashes a string in one
 * call. sha256HexOfFile streams a file through a fixed-size buffer until a read returns zero, and
 * turns open and read failures into fileError exceptions.
 */
#include "Platform/Sha256.hpp"

#include "Platform/FileDescriptor.hpp"
#include "Platform/Files.hpp"
#include "Platform/Io.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace platform {

// Ties the EVP context's release to the Sha256 object's lifetime.
struct Sha256::Ctx {
    EVP_MD_CTX* md = nullptr;
    ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    ctx_->md = EVP_MD_CTX_new();
    if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    // An empty update skips the library call entirely.
    if (size == 0) return;
    if (EVP_DigestUpdate(ctx_->md, data, size) != 1) throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::finalHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_->md, digest, &length) != 1) throw std::runtime_error("SHA-256 final failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // Each digest byte becomes two hex digits, high nibble first: 0xA7 gives "a7".
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finalHex();
}

std::string sha256HexOfFile(const std::string& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.isOpen()) throw fileError("open", path, errno);
    std::vector<unsigned char> buffer(kSha256FileBufferSize);
    Sha256 h;
    for (;;) {
        // A negative count is a read failure reported with errno; zero is end of file and ends the
        // loop.
        const ssize_t n = readSome(file.get(), buffer.data(), buffer.size());
        if (n < 0) throw fileError("read", path, errno);
        if (n == 0) break;
        h.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return h.finalHex();
}

} // namespace platform
