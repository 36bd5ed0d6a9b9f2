#pragma once

// The conversion's account of itself. Every record is a plain value: changing a copy never
// shows in the original. The change lists, by far the largest part, are shared between copies
// until one is changed, so copying a report costs little. Field order is declaration order,
// which is also the key order of the JSON log.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "payload/adapter.hpp"
#include "platform/temp_file.hpp"
#include "rules/rules.hpp"

namespace vantrell {

inline constexpr std::string_view kStatusChecking = "Checking";
inline constexpr std::string_view kStatusBlocked = "Blocked";
inline constexpr std::string_view kStatusReadyToSave = "Ready to save";
inline constexpr std::string_view kStatusSaved = "Saved";

inline constexpr std::string_view kVerificationNotCompleted = "Not completed";
inline constexpr std::string_view kVerificationStopped = "Conversion stopped; no output ERP was created.";
inline constexpr std::string_view kVerificationPassed =
    "Passed: reopened ERP, unique IDs, relocated offsets, format validation, changed resource MD5 "
    "hashes, and byte-exact preservation of untouched packed fragments.";

inline constexpr std::string_view kPreservedPathReason =
    "Physical file path retained so the existing external mipmaps remain resolvable; no external "
    "files are renamed or copied.";

// One reason why a conversion is blocked.
struct Issue {
    std::string resource;                       // identifier as read
    std::optional<std::string> other_resource;  // identifier conflicts only
    std::optional<std::string> target;          // the two identifier issues only
    std::string message;

    friend bool operator==(const Issue&, const Issue&) = default;
};

// An external ".mipmaps" file name left as stored.
struct PreservedExternalPath {
    std::uint64_t fragment_index = 0;
    std::string path;
    std::string proposed_path;
    std::string reason;

    friend bool operator==(const PreservedExternalPath&, const PreservedExternalPath&) = default;
};

// One changed fragment.
struct FragmentReport {
    std::uint64_t index = 0;
    std::string name;
    std::string format;
    std::uint8_t compression = 0;
    std::uint64_t original_offset = 0;
    std::uint64_t output_offset = 0;  // set by the writer
    std::uint64_t original_decoded_bytes = 0;
    std::uint64_t output_decoded_bytes = 0;
    std::uint64_t original_packed_bytes = 0;
    std::uint64_t output_packed_bytes = 0;
    ChangeList changes;

    friend bool operator==(const FragmentReport&, const FragmentReport&) = default;
};

// What happened to one resource.
struct ResourceReport {
    std::uint64_t index = 0;
    std::string before;
    std::string after;
    std::string kind;
    std::uint64_t version = 0;
    std::string old_hash;
    std::string new_hash;
    std::vector<FragmentReport> fragments;
    std::vector<PreservedExternalPath> preserved_external_paths;

    friend bool operator==(const ResourceReport&, const ResourceReport&) = default;
};

struct Report {
    std::uint32_t schema_version = 1;
    std::string status;
    std::filesystem::path input;
    std::optional<std::filesystem::path> output;
    Rules rules;
    std::uint64_t erp_version = 0;
    std::uint64_t resource_count = 0;
    std::uint64_t renamed_resources = 0;
    std::uint64_t modified_payload_resources = 0;
    std::uint64_t string_changes = 0;
    std::uint64_t workers = 0;
    double elapsed_seconds = 0;
    std::uint64_t input_bytes = 0;
    std::uint64_t output_bytes = 0;
    std::string input_md5;
    std::optional<std::string> output_md5;
    std::string verification;
    std::vector<Issue> issues;
    std::vector<ResourceReport> resources;

    // A copy that behaves as a deep one (see above), so this is the copy constructor spelled out.
    [[nodiscard]] Report clone() const { return *this; }

    friend bool operator==(const Report&, const Report&) = default;
};

// A verified new archive waiting to be saved. Letting go of it removes the temporary file
// (ignoring a failed removal) and then closes it; the report copy goes last.
struct PreparedOutput {
    Report report;  // as returned, status "Ready to save" and no output
    TempFile file;  // never kept: saving copies it, so it can be saved again
};

// What a conversion that ran to a verdict returns.
struct ConversionOutcome {
    Report report;
    // Present exactly when the status is "Ready to save". Shared so that the desktop app and a
    // running save can both hold it; the last holder removes the file.
    std::shared_ptr<PreparedOutput> prepared;
};

}  // namespace vantrell
