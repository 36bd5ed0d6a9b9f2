// Every adapter through the dispatch, on arbitrary payloads (layout in adapter_input.hpp). A
// rewrite that succeeds must validate with the adapter that would read it back, and renaming it
// back must give the adapter's own layout of the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.hpp"
#include "fuzz/adapter_input.hpp"
#include "fuzz/fuzz_check.hpp"
#include "payload/dispatch.hpp"
#include "rules/rules.hpp"

using vantrell::fuzz::require;

namespace {

// The name the seeds hold, and one that shares no prefix with its own suffix, so a renamed
// occurrence can never overlap another and renaming back is exact.
const vantrell::Rules kForward{{"rock"}, "granite", false};
const vantrell::Rules kForwardIgnoringCase{{"rock"}, "granite", true};
const vantrell::Rules kBack{{"granite"}, "rock", false};

bool holds(vantrell::Bytes bytes, std::string_view text) {
    return vantrell::as_text(bytes).find(text) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const vantrell::fuzz::AdapterRoute& route =
        vantrell::fuzz::kAdapterRoutes[data[0] % vantrell::fuzz::kAdapterRoutes.size()];
    const bool ignore_case = (data[1] & vantrell::fuzz::kIgnoreCaseFlag) != 0;
    const vantrell::Bytes payload(data + 2, size - 2);

    const auto renamed = vantrell::rewrite_payload(payload, route.type_name, route.type_version,
                                                   route.fragment_index, ignore_case ? kForwardIgnoringCase : kForward);
    if (!renamed) {
        require(!renamed.error().text().empty(), "a refusal has a message");
        return 0;
    }
    if (renamed->changes.empty()) {
        require(std::ranges::equal(renamed->bytes, payload), "nothing renamed keeps the stored bytes");
        return 0;
    }
    const auto valid =
        vantrell::validate_payload(renamed->bytes, route.type_name, route.type_version, route.fragment_index);
    require(valid.has_value(), "a rewritten payload validates");

    // Back to the input's names: exact unless the input held the target already, or the rename
    // ignored case (it cannot know which case to give back).
    if (ignore_case || holds(payload, "granite")) return 0;
    const auto back =
        vantrell::rewrite_payload(renamed->bytes, route.type_name, route.type_version, route.fragment_index, kBack);
    require(back.has_value(), "a rewritten payload can be renamed back");
    const auto layout = vantrell::payload_layout(payload, route.type_name, route.type_version, route.fragment_index);
    require(layout.has_value(), "an accepted payload has a layout");
    require(back->bytes == *layout, "renaming back gives the adapter's layout of the input");
    return 0;
}
