#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrell {

namespace detail {
inline void append_arg(std::string& out, std::string_view v) { out += v; }
inline void append_arg(std::string& out, const std::string& v) { out += v; }
inline void append_arg(std::string& out, const char* v) { out += v; }
inline void append_arg(std::string& out, char v) { out += v; }
template <std::integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void append_arg(std::string& out, T v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, end);
}
}  // namespace detail

// Replaces each "{}" in the pattern with the next argument, in order (integers in decimal).
// g++ 12 has no <format>; this covers the program's messages, which only ever use "{}".
template <class... Args>
[[nodiscard]] std::string format(std::string_view pattern, const Args&... args) {
    std::string out;
    out.reserve(pattern.size() + 16 * sizeof...(Args));
    std::size_t pos = 0;
    auto next = [&](const auto& arg) {
        std::size_t at = pattern.find("{}", pos);
        if (at == std::string_view::npos) return;
        out.append(pattern.substr(pos, at - pos));
        detail::append_arg(out, arg);
        pos = at + 2;
    };
    (next(args), ...);
    out.append(pattern.substr(pos));
    return out;
}

}  // namespace vantrell
