/*
 * Turns a Report into the log's two forms: report_lines builds the text lines that the front ends
 * show, and json_document builds the JSON text through JsonWriter. write_log writes either form
 * into a file begun by begin_new_file and handed to finish_new_file. In JSON form the writer
 * passes its text to the file descriptor in pieces of about 1 MiB as it grows, and the remainder
 * that finish returns is written last. report_json takes the same path without a file, so it
 * returns the whole document. JSON refuses paths that are not valid UTF-8, while the text lines
 * show them lossily.
 */
#include "engine/log.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/format.hpp"
#include "base/utf8.hpp"
#include "engine/new_file.hpp"
#include "platform/buffered_writer.hpp"

namespace vantrell {

namespace {

// Linux paths are bytes; the log shows them as text.
std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// Sixteen hex digits cover any uint64_t, and to_chars writes no terminator, so the error code can
// be ignored; for example 0x1f becomes "1F", with no leading zeros.
std::string upper_hex(std::uint64_t value) {
    char buf[17];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, 16);
    (void)ec;
    std::string out(buf, end);
    for (char& c : out) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

Status write_all(int fd, std::string_view text);

// Writes the log's JSON layout: two-space indentation, members on lines of their own, "[]"
// for an empty array, no line break at the end. Given a file, it hands the text over in
// pieces as it grows, so a report of millions of changes is never held as one text.
class JsonWriter {
public:
    // Opening the root object here sets depth 1 with first_ true; finish closes it, so exactly one
    // root object wraps everything written between the two.
    explicit JsonWriter(std::optional<int> fd = std::nullopt) : fd_(fd) { open('{'); }

    // The text not yet handed over, or the first failure to write a piece.
    Result<std::string> finish() {
        // Closing the root comes before the failure check, so an error still returns the first
        // write failure rather than partial text; without a file, the returned string is the whole
        // document.
        close('}');
        if (failed_) return fail(std::move(*failed_));
        return std::move(out_);
    }

    void key(std::string_view name) {
        member();
        string(name);
        out_ += ": ";
    }
    // An array element or an object member: a new line at the current depth.
    void member() {
        // Pieces are cut only at member boundaries, so a member is never split across pieces; a
        // piece may still pass kPieceSize by the size of one member's text.
        if (fd_ && out_.size() >= kPieceSize) hand_over();
        // The comma is written before the next member's line break, so the last member of an array
        // or object never gets a trailing comma.
        if (!first_) out_ += ',';
        out_ += '\n';
        out_.append(2 * depth_, ' ');
        first_ = false;
    }
    void open(char bracket) {
        out_ += bracket;
        ++depth_;
        first_ = true;
    }
    void close(char bracket) {
        --depth_;
        // When nothing was written inside, the bracket closes on the same line, which gives "[]"
        // for an empty change list; otherwise it goes on its own line at the outer depth.
        if (!first_) {
            out_ += '\n';
            out_.append(2 * depth_, ' ');
        }
        out_ += bracket;
        // This makes the enclosing container count the closed value as written, so its next member
        // is preceded by a comma.
        first_ = false;
    }

    void string(std::string_view text) {
        out_ += '"';
        for (unsigned char c : text) {
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case 0x08: out_ += "\\b"; break;
                case 0x09: out_ += "\\t"; break;
                case 0x0A: out_ += "\\n"; break;
                case 0x0C: out_ += "\\f"; break;
                case 0x0D: out_ += "\\r"; break;
                default:
                    if (c < 0x20) {
                        char buf[8];
                        std::snprintf(buf, sizeof buf, "\\u%04x", c);
                        out_ += buf;
                    } else {
                        out_ += static_cast<char>(c);
                    }
            }
        }
        out_ += '"';
    }
    // This text is not quoted; it carries null, true/false and the elapsed number, which must
    // appear in JSON as literals.
    void raw(std::string_view text) { out_ += text; }

    // An array member: each item on a line of its own, written by `write_item`.
    template <class List, class Fn>
    void array(std::string_view name, const List& items, Fn&& write_item) {
        key(name);
        open('[');
        for (const auto& item : items) {
            member();
            write_item(item);
        }
        close(']');
    }
    // An object value whose members `write_members` writes.
    template <class Fn>
    void object(Fn&& write_members) {
        open('{');
        write_members();
        close('}');
    }
    void number(std::uint64_t v) { out_ += format("{}", v); }

    void field(std::string_view name, std::string_view text) {
        key(name);
        string(text);
    }
    void field(std::string_view name, std::uint64_t v) {
        key(name);
        number(v);
    }
    void optional_field(std::string_view name, const std::optional<std::string>& text) {
        key(name);
        if (text) {
            string(*text);
        } else {
            raw("null");
        }
    }

private:
    static constexpr std::size_t kPieceSize = std::size_t{1} << 20;

    void hand_over() {
        // After the first failure, later pieces are dropped rather than written, but out_ is still
        // cleared so memory stays bounded, and finish reports that first error.
        if (!failed_) {
            if (Status written = write_all(*fd_, out_); !written) failed_ = std::move(written).error();
        }
        out_.clear();
    }

    std::optional<int> fd_;
    std::optional<Error> failed_;
    std::string out_;
    std::size_t depth_ = 0;
    bool first_ = true;
};

Result<std::string> json_path(const std::filesystem::path& path) {
    // Non-UTF-8 path bytes are refused rather than replaced, so the JSON never names a path that
    // differs from the real one.
    if (utf8_fault(as_bytes(path.native()))) return fail(std::string(kInvalidPathText));
    return path.native();
}

void write_change(JsonWriter& w, const Change& c) {
    w.object([&] {
        w.field("field", c.field);
        w.field("original_offset", c.original_offset);
        w.field("before", c.before);
        w.field("after", c.after);
    });
}

void write_fragment(JsonWriter& w, const FragmentReport& f) {
    w.object([&] {
        w.field("index", f.index);
        w.field("name", f.name);
        w.field("format", f.format);
        // The compression code is written as a number, not as a name.
        w.field("compression", std::uint64_t{f.compression});
        w.field("original_offset", f.original_offset);
        w.field("output_offset", f.output_offset);
        w.field("original_decoded_bytes", f.original_decoded_bytes);
        w.field("output_decoded_bytes", f.output_decoded_bytes);
        w.field("original_packed_bytes", f.original_packed_bytes);
        w.field("output_packed_bytes", f.output_packed_bytes);
        w.array("changes", f.changes, [&](const Change& c) { write_change(w, c); });
    });
}

void write_resource(JsonWriter& w, const ResourceReport& r) {
    w.object([&] {
        w.field("index", r.index);
        w.field("before", r.before);
        w.field("after", r.after);
        w.field("kind", r.kind);
        w.field("version", r.version);
        w.field("old_hash", r.old_hash);
        w.field("new_hash", r.new_hash);
        w.array("fragments", r.fragments, [&](const FragmentReport& f) { write_fragment(w, f); });
        w.array("preserved_external_paths", r.preserved_external_paths, [&](const PreservedExternalPath& p) {
            w.object([&] {
                w.field("fragment_index", p.fragment_index);
                w.field("path", p.path);
                w.field("proposed_path", p.proposed_path);
                w.field("reason", p.reason);
            });
        });
    });
}

Status write_all(int fd, std::string_view text) {
    // Each call builds and flushes its own BufferedWriter, so no bytes stay buffered between the
    // pieces that hand_over writes.
    BufferedWriter out(fd);
    VT_CHECK(out.write(as_bytes(text)));
    return out.flush();
}

}  // namespace

std::string format_elapsed_seconds(double seconds) {
    // Zero, negative zero included, returns "0.0" here; to_chars would give "0e+00".
    if (seconds == 0) return "0.0";
    // The shortest digits that read back as the same double, in d.ddde±x form.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string sign;
    if (!sci.empty() && sci.front() == '-') {
        sign = "-";
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    // atoi reads the signed exponent text, so "+02" gives 2 and "-04" gives -4.
    const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    const double magnitude = seconds < 0 ? -seconds : seconds;

    // Inside this range the digits are laid out plainly, for example 0.00025, "2.5e-04": "0." then
    // three zeros then "25".
    if (magnitude >= 1e-5 && magnitude < 1e16) {
        std::string out = sign;
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            // Here whole is the count of digits before the point; for 100, "1e+02" gives whole 3
            // and one digit, so it is padded to "100" and then ".0" is added.
            const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= whole) {
                out += digits;
                out.append(whole - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, whole);
                out += '.';
                out += digits.substr(whole);
            }
        }
        return out;
    }
    // Outside the plain range the exponent is written without leading zeros, so 1.5e-7 comes out
    // as "1.5e-7" rather than to_chars' "1.5e-07".
    std::string out = sign;
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += format("{}", exponent < 0 ? -exponent : exponent);
    return out;
}

std::string summary_line(const Report& report) {
    return format("{} | {} resources | {} renamed | {} payloads changed | {} string changes", report.status,
                  report.resource_count, report.renamed_resources, report.modified_payload_resources,
                  report.string_changes);
}

std::vector<std::string> report_lines(const Report& report) {
    std::vector<std::string> lines;
    lines.push_back(summary_line(report));
    lines.push_back(format("Input: {}", display_path(report.input)));
    lines.push_back(format("Verification: {}", report.verification));
    // The output line appears only when the report names an output file.
    if (report.output) lines.push_back(format("Output: {}", display_path(*report.output)));
    for (const Issue& issue : report.issues) {
        lines.push_back(format("BLOCKED: {} | {}", issue.resource, issue.message));
        if (issue.other_resource) lines.push_back(format("  Conflicting resource: {}", *issue.other_resource));
        if (issue.target) lines.push_back(format("  Resulting identifier: {}", *issue.target));
    }
    for (const ResourceReport& r : report.resources) {
        for (const PreservedExternalPath& p : r.preserved_external_paths) {
            lines.push_back(format("PRESERVED EXTERNAL FILE: {} | fragment {} | {} | {}", r.after, p.fragment_index,
                                   p.path, p.reason));
        }
        // The rename line is written only when the identifier actually changed; preserved external
        // paths are listed for every resource before it.
        if (r.before != r.after) lines.push_back(format("RENAME [{}] {} -> {}", r.kind, r.before, r.after));
        for (const FragmentReport& f : r.fragments) {
            lines.push_back(format("PAYLOAD [{}] {} | fragment {} {} | {} -> {} bytes | {} changes", f.format, r.after,
                                   f.index, f.name, f.original_decoded_bytes, f.output_decoded_bytes,
                                   f.changes.size()));
            for (const Change& c : f.changes) {
                // Change offsets appear as uppercase hex from upper_hex, matching the "@0x"
                // prefix.
                lines.push_back(format("  {} @0x{}: {} -> {}", c.field, upper_hex(c.original_offset), c.before, c.after));
            }
        }
    }
    return lines;
}

namespace {

// The JSON form; with a file, all but the returned end of it is written there already.
Result<std::string> json_document(const Report& report, std::optional<int> fd) {
    // The paths are checked before the writer exists, so an invalid path fails before any piece
    // reaches the file.
    VT_TRY(const std::string input, json_path(report.input));
    std::optional<std::string> output;
    if (report.output) {
        VT_TRY(std::string text, json_path(*report.output));
        output = std::move(text);
    }
    JsonWriter w(fd);
    w.field("schema_version", std::uint64_t{report.schema_version});
    w.field("status", report.status);
    w.field("input", input);
    w.optional_field("output", output);
    w.key("rules");
    w.object([&] {
        w.array("sources", report.rules.sources, [&](const std::string& source) { w.string(source); });
        w.field("target", report.rules.target);
        w.key("ignore_ascii_case");
        // Booleans go in as raw literals because JsonWriter has no boolean field.
        w.raw(report.rules.ignore_ascii_case ? "true" : "false");
    });
    w.field("erp_version", report.erp_version);
    w.field("resource_count", report.resource_count);
    w.field("renamed_resources", report.renamed_resources);
    w.field("modified_payload_resources", report.modified_payload_resources);
    w.field("string_changes", report.string_changes);
    w.field("workers", report.workers);
    w.key("elapsed_seconds");
    // elapsed_seconds is written raw, so it is a JSON number, not a quoted string.
    w.raw(format_elapsed_seconds(report.elapsed_seconds));
    w.field("input_bytes", report.input_bytes);
    w.field("output_bytes", report.output_bytes);
    w.field("input_md5", report.input_md5);
    w.optional_field("output_md5", report.output_md5);
    w.field("verification", report.verification);
    w.array("issues", report.issues, [&](const Issue& issue) {
        w.object([&] {
            w.field("resource", issue.resource);
            w.optional_field("other_resource", issue.other_resource);
            w.optional_field("target", issue.target);
            w.field("message", issue.message);
        });
    });
    w.array("resources", report.resources, [&](const ResourceReport& r) { write_resource(w, r); });
    return w.finish();
}

}  // namespace

// With no descriptor, nothing is ever handed over, so finish returns the complete document.
Result<std::string> report_json(const Report& report) { return json_document(report, std::nullopt); }

Status write_log(const Report& report, const std::filesystem::path& destination, LogFormat format) {
    VT_TRY(NewFile file, begin_new_file(destination));
    // A failure below drops `file`, which removes the temporary file.
    if (format == LogFormat::json) {
        // By the time json_document returns, every piece except `rest` is already in the file;
        // writing `rest` completes the document.
        VT_TRY(const std::string rest, json_document(report, file.file.fd()));
        VT_CHECK(write_all(file.file.fd(), rest));
    } else {
        // The text form keeps one writer for all lines and adds the line breaks itself, so the
        // last line also ends with one.
        BufferedWriter out(file.file.fd());
        for (const std::string& line : report_lines(report)) {
            VT_CHECK(out.write(as_bytes(line)));
            VT_CHECK(out.write(as_bytes("\n")));
        }
        VT_CHECK(out.flush());
    }
    // finish_new_file runs only once every write has succeeded; any earlier failure returns before
    // it and drops `file`.
    return finish_new_file(std::move(file), destination);
}

}  // namespace vantrell
