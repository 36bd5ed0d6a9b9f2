#include "payload/adapter.hpp"

namespace vantrell {

namespace {

// The label is only materialised when a Change is recorded.
template <class Label>
std::string rename(AdapterContext& ctx, std::string_view text, std::uint64_t offset, Label&& label) {
    std::string renamed = ctx.rules.apply(text);
    ctx.coverage.push_back({offset, offset + text.size()});
    if (renamed != text) {
        ctx.changes.push_back({std::string(std::forward<Label>(label)), offset, std::string(text), renamed});
    }
    return renamed;
}

}  // namespace

const Rules& no_match_rules() {
    static const Rules rules{{"\xF4\x8F\xBF\xBF"}, "\xF4\x8F\xBF\xBF", false};
    return rules;
}

std::string rename_field_owned(AdapterContext& ctx, std::string_view text, std::uint64_t offset,
                               std::string label) {
    return rename(ctx, text, offset, std::move(label));
}

std::string rename_field(AdapterContext& ctx, std::string_view text, std::uint64_t offset,
                         std::string_view label) {
    return rename(ctx, text, offset, label);
}

Result<PoolRewrite> rewrite_string_pool(Bytes payload, std::uint64_t start, std::uint64_t end,
                                        AdapterContext& ctx, std::string_view label) {
    if (end < start) return fail("Pool underflow");
    if (end > payload.size()) return fail(std::string(kTruncatedBinaryData));
    Bytes pool = payload.first(end);
    PoolRewrite out;
    out.bytes.reserve(end - start);
    std::uint64_t p = start;
    while (p < end) {
        VT_TRY(CStr s, read_cstr(pool, p));
        out.offsets.emplace_hint(out.offsets.end(), p - start, out.bytes.size());
        std::string renamed = rename_field(ctx, s.text, p, label);
        out.bytes.insert(out.bytes.end(), renamed.begin(), renamed.end());
        out.bytes.push_back(0);
        p = s.next;
    }
    return out;
}

}  // namespace vantrell
