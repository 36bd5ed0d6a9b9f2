#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vantrell {

using Md5Digest = std::array<std::uint8_t, 16>;

// Incremental MD5 over OpenSSL's EVP interface.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    Md5(Md5&&) noexcept;
    Md5& operator=(Md5&&) noexcept;

    void update(std::span<const std::uint8_t> bytes);
    // Finishes the digest; the object must not be updated afterwards.
    [[nodiscard]] Md5Digest finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

[[nodiscard]] Md5Digest md5_of(std::span<const std::uint8_t> bytes);

// Lower-case hexadecimal text of the bytes (32 digits for a digest).
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace vantrell
