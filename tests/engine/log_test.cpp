// The conversion log byte for byte: the JSON layout with its escapes, nulls and number forms,
// the text lines in their order, and writing either form as a new file.

#include "engine/log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "engine/new_file.hpp"
#include "platform/file_read.hpp"
#include "support/bytes.hpp"
#include "support/run_program.hpp"
#include "support/shim_child.hpp"

namespace vantrell {
namespace {

namespace fs = std::filesystem;

const std::string kMd5In = "0123456789abcdef0123456789abcdef";
const std::string kMd5Out = "fedcba9876543210fedcba9876543210";
// Every character the JSON form escapes, and some it must leave alone (solidus, DEL, é, U+0085).
const std::string kAwkward = "t\tn\nq\"b\\s/e\x1b" "d\x7f\xC3\xA9\xC2\x85\b\f\r\x01";
const std::string kAwkwardJson = R"("t\tn\nq\"b\\s/e\u001bd)" "\x7f\xC3\xA9\xC2\x85" R"(\b\f\r\u0001")";

// A saved conversion of one surface resource: renamed, one rewritten fragment with three
// changes, one preserved external file name.
Report saved_report() {
    // The summary counts are set by hand to match the content below: one renamed resource, one
    // fragment with changes, three changes.
    Report r;
    r.status = "Saved";
    // The backslash must appear doubled in the JSON form but single in the text lines.
    r.input = "in\\dir/a.erp";
    r.output = "out.erp";
    // Fields in the order the JSON shows them: sources, target, ignore_ascii_case.
    r.rules = Rules{{"hero"}, "villain", false};
    r.erp_version = 4;
    r.resource_count = 3;
    r.renamed_resources = 1;
    r.modified_payload_resources = 1;
    r.string_changes = 3;
    r.workers = 1;
    r.elapsed_seconds = 0.25;
    r.input_bytes = 1000;
    r.output_bytes = 1010;
    r.input_md5 = kMd5In;
    r.output_md5 = kMd5Out;
    r.verification = std::string(kVerificationPassed);

    FragmentReport f;
    f.index = 0;
    f.name = "DATA";
    f.format = "SRV";
    // Offsets 420 and the change offsets 0, 255 and 420 show up in the text form as @0x0, @0xFF
    // and @0x1A4: uppercase hex with no padding.
    f.compression = 255;
    f.original_offset = 420;
    f.output_offset = 430;
    f.original_decoded_bytes = 64;
    f.output_decoded_bytes = 70;
    f.original_packed_bytes = 60;
    f.output_packed_bytes = 66;
    // The second change holds kAwkward as its before text, so the escaping and raw-text checks run
    // on a nested field.
    f.changes = {{"uri", 0, "hero_tex", "villain_tex"}, {"name", 255, kAwkward, "x"}, {"path", 420, "a", "b"}};

    ResourceReport res;
    res.index = 2;
    res.before = "hero_tex";
    res.after = "villain_tex";
    res.kind = "GfxSurfaceRes";
    res.version = 2;
    res.old_hash = kMd5In;
    res.new_hash = kMd5Out;
    res.fragments = {f};
    // Fragment index, the original name, the proposed name and the reason, as the
    // preserved_external_paths entry lists them.
    res.preserved_external_paths = {{1, "hero_tex.mipmaps", "villain_tex.mipmaps", std::string(kPreservedPathReason)}};
    r.resources = {res};
    return r;
}

// A stopped conversion: output and output_md5 are never set and come out as null, while the unset
// counters and output_bytes come out as 0.
Report blocked_report() {
    Report r;
    r.status = std::string(kStatusBlocked);
    r.input = "in.erp";
    r.rules = Rules{{"a", "b"}, "c", true};
    r.erp_version = 3;
    r.resource_count = 2;
    r.workers = 1;
    r.elapsed_seconds = 2.0;
    r.input_bytes = 56;
    r.input_md5 = kMd5In;
    r.verification = std::string(kVerificationStopped);
    // Each issue is resource, other_resource, target and message. A nullopt becomes JSON null and
    // drops its follow-up line from the text form.
    r.issues = {
        {"a1", "c1", "c1", "conflict"},
        {"bad", std::nullopt, "c\x01", "invalid"},
        {"x", std::nullopt, std::nullopt, "Fragment 0 (DATA): broken"},
    };
    return r;
}

// Pins the exact bytes: two-space indentation, a fixed key order, an empty list written as "[]",
// and no trailing newline after the closing brace.
TEST(ReportJson, SavedReportLayout) {
    const std::string expected = R"({
  "schema_version": 1,
  "status": "Saved",
  "input": "in\\dir/a.erp",
  "output": "out.erp",
  "rules": {
    "sources": [
      "hero"
    ],
    "target": "villain",
    "ignore_ascii_case": false
  },
  "erp_version": 4,
  "resource_count": 3,
  "renamed_resources": 1,
  "modified_payload_resources": 1,
  "string_changes": 3,
  "workers": 1,
  "elapsed_seconds": 0.25,
  "input_bytes": 1000,
  "output_bytes": 1010,
  "input_md5": "0123456789abcdef0123456789abcdef",
  "output_md5": "fedcba9876543210fedcba9876543210",
  "verification": ")" + std::string(kVerificationPassed) + R"(",
  "issues": [],
  "resources": [
    {
      "index": 2,
      "before": "hero_tex",
      "after": "villain_tex",
      "kind": "GfxSurfaceRes",
      "version": 2,
      "old_hash": "0123456789abcdef0123456789abcdef",
      "new_hash": "fedcba9876543210fedcba9876543210",
      "fragments": [
        {
          "index": 0,
          "name": "DATA",
          "format": "SRV",
          "compression": 255,
          "original_offset": 420,
          "output_offset": 430,
          "original_decoded_bytes": 64,
          "output_decoded_bytes": 70,
          "original_packed_bytes": 60,
          "output_packed_bytes": 66,
          "changes": [
            {
              "field": "uri",
              "original_offset": 0,
              "before": "hero_tex",
              "after": "villain_tex"
            },
            {
              "field": "name",
              "original_offset": 255,
              "before": )" + kAwkwardJson + R"(,
              "after": "x"
            },
            {
              "field": "path",
              "original_offset": 420,
              "before": "a",
              "after": "b"
            }
          ]
        }
      ],
      "preserved_external_paths": [
        {
          "fragment_index": 1,
          "path": "hero_tex.mipmaps",
          "proposed_path": "villain_tex.mipmaps",
          "reason": ")" + std::string(kPreservedPathReason) + R"("
        }
      ]
    }
  ]
})";
    const auto json = report_json(saved_report());
    ASSERT_TRUE(json) << json.error().text();
    // A whole-string comparison, so any change in spacing, key order or escape form fails here.
    EXPECT_EQ(*json, expected);

    // Any JSON reader gets the texts back exactly.
    const auto doc = nlohmann::json::parse(*json);
    // Parsing back checks that the escapes decode to the original bytes, not just that they look
    // right.
    EXPECT_EQ(doc["input"], "in\\dir/a.erp");
    EXPECT_EQ(doc["resources"][0]["fragments"][0]["changes"][1]["before"], kAwkward);
    EXPECT_EQ(doc["elapsed_seconds"].get<double>(), 0.25);
    EXPECT_EQ(doc["rules"]["ignore_ascii_case"], false);
    std::vector<std::string> keys;
    for (const auto& item : doc.items()) keys.push_back(item.key());
    // The parser keeps one entry per key, so a count of 19 means every top-level field appears
    // once and none is missing or doubled.
    EXPECT_EQ(keys.size(), 19u);
}

// Covers null for absent optionals, 2.0 keeping its ".0", and an empty resource list written
// inline as "[]".
TEST(ReportJson, BlockedReportHasNullsAndAnEmptyResourceList) {
    const std::string expected = R"({
  "schema_version": 1,
  "status": "Blocked",
  "input": "in.erp",
  "output": null,
  "rules": {
    "sources": [
      "a",
      "b"
    ],
    "target": "c",
    "ignore_ascii_case": true
  },
  "erp_version": 3,
  "resource_count": 2,
  "renamed_resources": 0,
  "modified_payload_resources": 0,
  "string_changes": 0,
  "workers": 1,
  "elapsed_seconds": 2.0,
  "input_bytes": 56,
  "output_bytes": 0,
  "input_md5": "0123456789abcdef0123456789abcdef",
  "output_md5": null,
  "verification": "Conversion stopped; no output ERP was created.",
  "issues": [
    {
      "resource": "a1",
      "other_resource": "c1",
      "target": "c1",
      "message": "conflict"
    },
    {
      "resource": "bad",
      "other_resource": null,
      "target": "c\u0001",
      "message": "invalid"
    },
    {
      "resource": "x",
      "other_resource": null,
      "target": null,
      "message": "Fragment 0 (DATA): broken"
    }
  ],
  "resources": []
})";
    const auto json = report_json(blocked_report());
    ASSERT_TRUE(json) << json.error().text();
    EXPECT_EQ(*json, expected);
    const auto doc = nlohmann::json::parse(*json);
    EXPECT_TRUE(doc["output"].is_null());
    EXPECT_TRUE(doc["output_md5"].is_null());
    EXPECT_TRUE(doc["issues"][2]["target"].is_null());
    EXPECT_EQ(doc["issues"][1]["target"], "c\x01");
}

// 0xFF is never valid UTF-8, and 0xC3 is a lead byte followed by '.' rather than a continuation
// byte. Both the input and the output path must be refused with the same message.
TEST(ReportJson, PathsThatAreNotUtf8CannotBeWritten) {
    Report input = blocked_report();
    input.input = fs::path("in\xFF.erp");
    Report output = saved_report();
    output.output = fs::path("out\xC3.erp");
    // The loop runs over pointers so the two Reports are not copied.
    for (const Report* r : {&input, &output}) {
        const auto json = report_json(*r);
        ASSERT_FALSE(json);
        EXPECT_EQ(json.error().text(), "path contains invalid UTF-8 characters");
    }
}

// The cases mark out the rules. Whole numbers keep ".0". Values from 1e-5 up to just below 1e16
// are written plainly. Smaller values use "e-" and larger ones "e+", with no exponent padding.
// Each uses the fewest digits that read back exactly, so 1/3 gets sixteen threes and 5e-324 keeps
// one digit.
TEST(ElapsedSeconds, ShortestDigitsInTheLogsNotation) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.0"},
        {2.0, "2.0"},
        {3.0, "3.0"},
        {0.25, "0.25"},
        {12.5, "12.5"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456.789, "123456.789"},
        {0.00001, "0.00001"},  // the smallest plain value
        {0.000012345, "0.000012345"},
        {9.999e-6, "9.999e-6"},
        {1.5e-7, "1.5e-7"},
        {1e-7, "1e-7"},
        {5e-324, "5e-324"},
        {9999999999999998.0, "9999999999999998.0"},  // the largest double below 1e16
        {1e16, "1e+16"},
        {2e16, "2e+16"},
        {1.2345e20, "1.2345e+20"},
    };
    for (const auto& [value, text] : cases) {
        // Streaming the expected text labels a failing case in the output.
        EXPECT_EQ(format_elapsed_seconds(value), text) << text;
        // Reads back as the same double.
        EXPECT_EQ(nlohmann::json::parse(text).get<double>(), value) << text;
    }
}

// The text form lists, in order: the summary, Input, Verification, Output, then per resource its
// preserved-file lines, its RENAME line and one PAYLOAD line per fragment, followed by that
// fragment's indented change lines.
TEST(ReportLines, SavedReportLinesInOrder) {
    Report r = saved_report();
    ResourceReport same_name;  // identifier unchanged, payload changed: no RENAME line
    same_name.index = 5;
    same_name.before = same_name.after = "shared_pkg";
    same_name.kind = "PkgRes";
    FragmentReport pkg;
    pkg.index = 3;
    // The trailing space is kept as it is, which yields the double space before the bar in the
    // expected PAYLOAD line.
    pkg.name = "PKG ";
    pkg.format = "PKG";
    pkg.original_decoded_bytes = 10;
    pkg.output_decoded_bytes = 13;
    pkg.changes = {{"entry", 16, "hero", "villain"}};
    // Copying pkg gives tsmd the same 10 -> 13 byte counts. Clearing its changes shows that a
    // PAYLOAD line is still written with "0 changes" and no indented lines under it.
    FragmentReport tsmd = pkg;
    tsmd.index = 4;
    tsmd.name = "TSMD";
    tsmd.format = "TSMD derived from BXML";
    tsmd.changes.clear();
    same_name.fragments = {pkg, tsmd};
    r.resources.push_back(same_name);

    // The summary shows the report's stored counts, not recounted ones: adding shared_pkg leaves
    // "1 payloads changed" and "3 string changes", and "1 changes" keeps its plural.
    const std::vector<std::string> expected = {
        "Saved | 3 resources | 1 renamed | 1 payloads changed | 3 string changes",
        "Input: in\\dir/a.erp",
        "Verification: " + std::string(kVerificationPassed),
        "Output: out.erp",
        "PRESERVED EXTERNAL FILE: villain_tex | fragment 1 | hero_tex.mipmaps | " + std::string(kPreservedPathReason),
        "RENAME [GfxSurfaceRes] hero_tex -> villain_tex",
        "PAYLOAD [SRV] villain_tex | fragment 0 DATA | 64 -> 70 bytes | 3 changes",
        "  uri @0x0: hero_tex -> villain_tex",
        "  name @0xFF: " + kAwkward + " -> x",  // texts raw, whatever they hold
        "  path @0x1A4: a -> b",
        "PAYLOAD [PKG] shared_pkg | fragment 3 PKG  | 10 -> 13 bytes | 1 changes",
        "  entry @0x10: hero -> villain",
        "PAYLOAD [TSMD derived from BXML] shared_pkg | fragment 4 TSMD | 10 -> 13 bytes | 0 changes",
    };
    EXPECT_EQ(report_lines(r), expected);
}

// "Conflicting resource" follows only when other_resource is set, and "Resulting identifier" only
// when target is set. The target text stays raw, so 0x01 is written as the byte itself. There is
// no Output line because output is unset.
TEST(ReportLines, IssuesWithTheirFollowUpLines) {
    const std::vector<std::string> expected = {
        "Blocked | 2 resources | 0 renamed | 0 payloads changed | 0 string changes",
        "Input: in.erp",
        "Verification: Conversion stopped; no output ERP was created.",
        "BLOCKED: a1 | conflict",
        "  Conflicting resource: c1",
        "  Resulting identifier: c1",
        "BLOCKED: bad | invalid",
        "  Resulting identifier: c\x01",
        "BLOCKED: x | Fragment 0 (DATA): broken",
    };
    EXPECT_EQ(report_lines(blocked_report()), expected);
}

// A report with no resources, issues or output gives the summary, Input and Verification lines.
// Setting both the Saved status and an output path adds the Output line as the fourth.
TEST(ReportLines, NothingFoundIsThreeLinesAndFourOnceSaved) {
    Report r;
    r.status = std::string(kStatusReadyToSave);
    r.input = "in.erp";
    r.resource_count = 7;
    r.verification = std::string(kVerificationPassed);
    auto lines = report_lines(r);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Ready to save | 7 resources | 0 renamed | 0 payloads changed | 0 string changes");

    r.status = std::string(kStatusSaved);
    r.output = "saved.erp";
    lines = report_lines(r);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "Output: saved.erp");
}

// Each test gets its own scratch work directory, so the file listings start empty.
class WriteLogTest : public ::testing::Test {
protected:
    fs::path dir() const { return scratch_.work(); }
    // Sorting makes the comparison independent of the order in which the directory iterator
    // returns entries.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& item : fs::directory_iterator(dir())) out.push_back(item.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string contents(const fs::path& path) const {
        auto bytes = read_whole_file(path);
        // A read failure becomes a marker string, so it shows as a content mismatch instead of
        // stopping the test.
        return bytes ? std::string(as_text(*bytes)) : std::string("<unreadable>");
    }
    test::ScratchDir scratch_;
};

// The JSON file holds exactly the report_json text and ends at the closing brace. The text file
// ends every line, the last included, with a newline.
TEST_F(WriteLogTest, BothFormsAsNewFiles) {
    const Report r = saved_report();
    ASSERT_TRUE(write_log(r, dir() / "log.json", LogFormat::json));
    ASSERT_TRUE(write_log(r, dir() / "log.txt", LogFormat::text));
    EXPECT_EQ(names(), (std::vector<std::string>{"log.json", "log.txt"}));

    const std::string json = contents(dir() / "log.json");
    EXPECT_EQ(json, *report_json(r));
    // The last byte being '}' confirms that nothing, not even a newline, follows the JSON.
    EXPECT_EQ(json.back(), '}');

    std::string text;
    for (const std::string& line : report_lines(r)) text += line + "\n";
    EXPECT_EQ(contents(dir() / "log.txt"), text);
}

// Twenty extra change lines, each with n bytes of 'a' for n from 8180 to 8199, cross the buffer
// boundary at a different offset each time.
TEST_F(WriteLogTest, TextLargerThanTheWriteBufferArrivesWhole) {
    Report r = saved_report();
    // Lines of every length around the 8 KiB buffer, so it fills and empties at odd places.
    for (std::size_t n = 8180; n < 8200; ++n) r.resources[0].fragments[0].changes.push_back({"f", n, std::string(n, 'a'), "b"});
    // Each added change's offset n also appears in hex on its line, so the line lengths run a few
    // bytes past n.
    ASSERT_TRUE(write_log(r, dir() / "big.txt", LogFormat::text));
    std::string text;
    for (const std::string& line : report_lines(r)) text += line + "\n";
    EXPECT_EQ(contents(dir() / "big.txt"), text);
}

TEST_F(WriteLogTest, JsonOfManyChangesArrivesWhole) {
    Report r = saved_report();
    // About 3 MB of JSON, written in pieces as it grows.
    for (std::uint64_t n = 0; n < 20000; ++n) {
        // The quote in each after text forces an escape in every added change.
        r.resources[0].fragments[0].changes.push_back({"text", n, std::string(60, 'h'), "v\"" + std::to_string(n)});
    }
    ASSERT_TRUE(write_log(r, dir() / "big.json", LogFormat::json));
    const std::string json = contents(dir() / "big.json");
    // 2u << 20 is 2,097,152 bytes, a floor well under the expected size that still proves the
    // output is large.
    EXPECT_GT(json.size(), 2u << 20);
    EXPECT_EQ(json, *report_json(r));
}

// Both formats must refuse a name that already exists, leave its "old" contents as they are, and
// leave no other file behind.
TEST_F(WriteLogTest, ExistingDestinationIsLeftAlone) {
    test::write_file(dir() / "log.json", test::to_bytes("old"));
    for (const LogFormat format : {LogFormat::json, LogFormat::text}) {
        const Status written = write_log(saved_report(), dir() / "log.json", format);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().text(), std::string(kDestinationExists));
    }
    EXPECT_EQ(names(), std::vector<std::string>{"log.json"});
    EXPECT_EQ(contents(dir() / "log.json"), "old");
}

TEST_F(WriteLogTest, LogWhoseFlushFailsIsNotPublished) {
    // A log that may not be on the disk must not appear under its name.
    if (!test::in_shim_child()) {
        // The parent reruns this test in a child process under the fault shim with fsync made to
        // fail. The checks below run only in that child.
        test::expect_passed_in_child(test::rerun_under_shim(VANTRELL_SAVE_FAULT_SHIM, {"VANTRELL_SHIM_FAIL_FSYNC=1"}));
        return;
    }
    // Every report and format pair must fail with the EIO message and leave the directory empty,
    // with neither the final name nor any other file in it.
    for (const Report& r : {saved_report(), blocked_report()}) {
        for (const LogFormat format : {LogFormat::json, LogFormat::text}) {
            const Status written = write_log(r, dir() / "log", format);
            ASSERT_FALSE(written) << r.status;
            EXPECT_EQ(written.error().text(), std::strerror(EIO)) << r.status;
            EXPECT_EQ(names(), std::vector<std::string>{}) << r.status;
        }
    }
}

// The same bad path makes the JSON form fail before any file is created, while the text form still
// writes and puts the replacement character EF BF BD in place of the 0xFF byte.
TEST_F(WriteLogTest, InputPathThatIsNotUtf8FailsAsJsonAndShowsReplacementAsText) {
    Report r = blocked_report();
    r.input = fs::path("in\xFF.erp");
    const Status json = write_log(r, dir() / "log.json", LogFormat::json);
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().text(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(names(), std::vector<std::string>{});

    ASSERT_TRUE(write_log(r, dir() / "log.txt", LogFormat::text));
    const std::string text = contents(dir() / "log.txt");
    // Searching with a newline on both sides matches the whole Input line, not just a fragment of
    // it.
    EXPECT_NE(text.find("\nInput: in\xEF\xBF\xBD.erp\n"), std::string::npos) << text;
    EXPECT_EQ(names(), std::vector<std::string>{"log.txt"});
}

}  // namespace
}  // namespace vantrell
