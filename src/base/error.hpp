#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrell {

// An error is a chain of messages, outermost context first, root cause last.
// Callers add context; they never re-word the message they were given.
class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // An error whose root cause is another error: `message` comes first, then the cause's chain.
    static Error caused_by(std::string message, Error cause) {
        Error e(std::move(message));
        for (auto& m : cause.chain_) e.chain_.push_back(std::move(m));
        return e;
    }

    // Prepends a context message.
    Error& add_context(std::string context) {
        chain_.insert(chain_.begin(), std::move(context));
        return *this;
    }

    // The whole chain joined by ": ".
    [[nodiscard]] std::string text() const {
        std::string out;
        for (std::size_t i = 0; i < chain_.size(); ++i) {
            if (i) out += ": ";
            out += chain_[i];
        }
        return out;
    }

    // The innermost message (the root cause).
    [[nodiscard]] const std::string& root() const { return chain_.back(); }
    [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

// Adds context to the error of a failed result; a success passes through.
template <class T>
[[nodiscard]] Result<T> with_context(Result<T> result, std::string_view context) {
    if (!result) result.error().add_context(std::string(context));
    return result;
}

}  // namespace vantrell

#define VT_CONCAT_INNER(a, b) a##b
#define VT_CONCAT(a, b) VT_CONCAT_INNER(a, b)

// VT_TRY(auto x, expr): evaluates a Result; on failure returns its error from the
// enclosing function, otherwise binds the value to the declaration.
#define VT_TRY(decl, expr)                                                      \
    auto VT_CONCAT(vt_try_, __LINE__) = (expr);                                 \
    if (!VT_CONCAT(vt_try_, __LINE__))                                          \
        return std::unexpected(std::move(VT_CONCAT(vt_try_, __LINE__)).error()); \
    decl = std::move(*VT_CONCAT(vt_try_, __LINE__))

// VT_CHECK(expr): evaluates a Status (or any Result whose value is not needed);
// on failure returns its error from the enclosing function.
#define VT_CHECK(expr)                                                          \
    do {                                                                        \
        auto vt_check_result = (expr);                                          \
        if (!vt_check_result)                                                   \
            return std::unexpected(std::move(vt_check_result).error());         \
    } while (0)
