#pragma once

#include <cstdint>
#include <utility>

#include "base/error.hpp"
#include "erp/archive.hpp"
#include "base/fields.hpp"

namespace vantrell {

// Compression codes of fragment records.
using Compression = std::uint8_t;

inline constexpr std::uint64_t kMaxDecodedFragment = 536870912;  // 512 MiB

// Whether the code stores the payload as it is, so that decoding it borrows the packed bytes.
[[nodiscard]] bool is_stored_compression(Compression code);

// Decodes one fragment of `file` (its packed range lies inside the file).
[[nodiscard]] Result<ByteVec> decode_fragment(Bytes file, const ErpFragment& fragment);

// A decoded payload that borrows a stored fragment's packed bytes instead of copying them.
// `view` points into the file for stored fragments (valid while the file is) and into `owned`
// otherwise; copies and moves keep it pointing at their own bytes.
struct FragmentPayload {
    ByteVec owned;
    Bytes view;

    FragmentPayload() = default;
    explicit FragmentPayload(Bytes borrowed) : view(borrowed) {}
    explicit FragmentPayload(ByteVec bytes) : owned(std::move(bytes)), view(owned) {}
    FragmentPayload(const FragmentPayload& other) : owned(other.owned), view(other.rebound(owned)) {}
    FragmentPayload(FragmentPayload&& other) noexcept { *this = std::move(other); }
    FragmentPayload& operator=(const FragmentPayload& other) {
        if (this != &other) *this = FragmentPayload(other);
        return *this;
    }
    FragmentPayload& operator=(FragmentPayload&& other) noexcept {
        if (this != &other) {
            const bool owning = other.owns();
            owned = std::move(other.owned);
            view = owning ? Bytes(owned) : other.view;
            other.owned.clear();
            other.view = {};
        }
        return *this;
    }

    // The payload as an owned buffer: moved out when owned, copied when borrowed.
    [[nodiscard]] ByteVec take() && {
        ByteVec out = owns() ? std::move(owned) : ByteVec(view.begin(), view.end());
        owned.clear();
        view = {};
        return out;
    }

private:
    [[nodiscard]] bool owns() const { return view.data() == owned.data() && !owned.empty(); }
    // This view, re-aimed at `mine` when it points into this payload's own buffer.
    [[nodiscard]] Bytes rebound(const ByteVec& mine) const { return owns() ? Bytes(mine) : view; }
};

// As decode_fragment, but a stored fragment's payload is borrowed from `file`.
[[nodiscard]] Result<FragmentPayload> decode_fragment_view(Bytes file, const ErpFragment& fragment);

// Packs a payload under the given code.
[[nodiscard]] Result<ByteVec> encode_fragment(Bytes payload, Compression code);

// What the codec holds at most while it decodes the fragment, beside the decoded bytes
// themselves: its context and buffers, which depend on the code and, for zstd, on the windows
// its frames ask for. Nothing for a zstd stream that is refused before a context is made.
[[nodiscard]] std::uint64_t decode_work_bytes(Bytes file, const ErpFragment& fragment);

// What packing `size` bytes under the code holds at most beside the payload and packed bytes of
// its size: the encoder's context and what its buffers add for the worst case.
[[nodiscard]] std::uint64_t encode_work_bytes(std::uint64_t size, Compression code);

}  // namespace vantrell
