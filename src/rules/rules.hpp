#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vantrell {

// One rename rule set: every source becomes the target.
struct Rules {
    std::vector<std::string> sources;
    std::string target;
    bool ignore_ascii_case = false;

    // The first failure, with one of the user-facing messages and no context.
    [[nodiscard]] Status validate() const;
    // One leftmost-longest, simultaneous, non-overlapping pass; never fails.
    [[nodiscard]] std::string apply(std::string_view text) const;
    // Whether any source occurs anywhere in the bytes.
    [[nodiscard]] bool contains_any_source(std::span<const std::uint8_t> data) const;

    friend bool operator==(const Rules&, const Rules&) = default;
};

// Equal-length byte strings equal after folding A-Z to a-z on both sides.
[[nodiscard]] bool ascii_case_insensitive_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace vantrell
