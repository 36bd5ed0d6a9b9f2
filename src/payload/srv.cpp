#include "payload/srv.hpp"

#include <string_view>

#include "base/utf8.hpp"

namespace vantrell {

namespace {

constexpr std::uint64_t kSrvHeadSize = 24;

// The URI that fills the payload after the head; `layout_error` names a URI of the wrong shape.
Result<std::string_view> srv_uri(Bytes payload, std::string_view layout_error) {
    if (payload.size() < kSrvHeadSize) return fail("Truncated SRV");
    VT_TRY(std::string_view uri, read_exact_cstr(payload.subspan(kSrvHeadSize)));
    VT_CHECK(require_resource_uri(uri, layout_error));
    return uri;
}

}  // namespace

Result<ByteVec> rewrite_srv(Bytes payload, AdapterContext& ctx) {
    VT_TRY(std::string_view uri, srv_uri(payload, "Unknown SRV layout"));
    const std::string renamed = rename_field(ctx, uri, kSrvHeadSize, "resource_uri");
    ByteVec out(payload.begin(), payload.begin() + kSrvHeadSize);
    out.insert(out.end(), renamed.begin(), renamed.end());
    out.push_back(0);
    return out;
}

Status validate_srv(Bytes payload) {
    VT_CHECK(srv_uri(payload, "Invalid SRV"));
    return {};
}

}  // namespace vantrell
