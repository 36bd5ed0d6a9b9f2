#pragma once

// One resource of every payload kind, each holding the source "rock" where its adapter renames
// it: the archive of the whole-conversion tests and the seeds of the fuzz targets.

#include <string>
#include <vector>

#include "payload/adapter.hpp"
#include "rules/rules.hpp"
#include "support/archive_builder.hpp"

namespace vantrell::test {

// One resource of the archive and what its conversion must report.
struct PayloadKindResource {
    EntrySpec entry;
    std::vector<std::string> formats;  // adapter label of each changed fragment; none when only the name changes
    Change first_change;               // worked out by hand from the builder's layout
};

// "rock" becomes "granite", case-sensitive.
[[nodiscard]] const Rules& payload_kinds_rules();

// PKG, Terrain, EMB, PVS, Material 1 and 2, Mesh (current and legacy), Model, model proxy, BXML,
// SRV, and a resource whose identifier alone holds the source.
[[nodiscard]] std::vector<PayloadKindResource> every_payload_kind();

[[nodiscard]] ByteVec payload_kinds_archive(const std::vector<PayloadKindResource>& table);

}  // namespace vantrell::test
