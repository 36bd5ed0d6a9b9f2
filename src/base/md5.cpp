/*
 * Wraps an OpenSSL EVP context for MD5 behind a heap-held Impl. The constructor creates and
 * initialises the context, update feeds bytes, and finish writes the 16-byte digest. md5_of runs
 * these three steps once over a single span.
 */
#include "base/md5.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace vantrell {

struct Md5::Impl {
    EVP_MD_CTX* ctx = nullptr;
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    // Only allocation can fail here; there is no sensible way on without a digest.
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_md5(), nullptr) != 1) std::abort();
}
Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::update(std::span<const std::uint8_t> bytes) {
    // Empty spans are never handed to EVP_DigestUpdate.
    if (!bytes.empty()) EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

Md5Digest Md5::finish() {
    Md5Digest out{};
    unsigned int len = 0;
    // The digest is written straight into the 16-byte array; len receives the byte count and is
    // not read.
    EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
    return out;
}

Md5Digest md5_of(std::span<const std::uint8_t> bytes) {
    Md5 m;
    m.update(bytes);
    return m.finish();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    // Each byte becomes two digits, high nibble first, so 0xA5 gives "a5".
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace vantrell
