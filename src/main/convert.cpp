#include "main/convert.hpp"

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "base/utf8.hpp"
#include "engine/log.hpp"
#include "engine/new_file.hpp"
#include "engine/pipeline.hpp"
#include "engine/progress.hpp"
#include "main/console.hpp"
#include "platform/cleanup.hpp"

namespace vantrell {

namespace {

void append_code_escape(std::string& out, unsigned code) {
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\u{";
    out += kHex[(code >> 4) & 0xF];
    out += kHex[code & 0xF];
    out += '}';
}

// Archive contents end up in these texts (identifiers, payload names inside messages), so no
// byte of them may reach the terminal as a control sequence: C0 controls, DEL and C1 controls
// become \u{XX}, invalid UTF-8 becomes U+FFFD. `debug` adds the escapes of the quoted form.
std::string escape_for_terminal(std::string_view text, bool debug) {
    const std::string valid = utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (debug) {
            switch (c) {
                case '"': out += "\\\""; continue;
                case '\\': out += "\\\\"; continue;
                case '\t': out += "\\t"; continue;
                case '\r': out += "\\r"; continue;
                case '\n': out += "\\n"; continue;
                default: break;
            }
        }
        if (c < 0x20 || c == 0x7F) {
            append_code_escape(out, c);
        } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
            // U+0080 to U+009F, the C1 controls; lossy decoding guarantees a continuation byte here.
            append_code_escape(out, static_cast<unsigned char>(valid[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// None, or Some("...") with the text escaped for the quoted form.
std::string debug_optional(const std::optional<std::string>& text) {
    if (!text) return "None";
    return "Some(\"" + escape_for_terminal(*text, true) + "\")";
}

std::string issue_line(const Issue& issue) {
    return format("{}: {} | other: {} | target: {}\n", escape_for_terminal(issue.resource, false),
                  escape_for_terminal(issue.message, false), debug_optional(issue.other_resource),
                  debug_optional(issue.target));
}

}  // namespace

std::string terminal_safe(std::string_view text) { return escape_for_terminal(text, false); }

Status run_convert(const Convert& convert) {
    // Before the engine creates its temporary archive: an interrupt from here on removes it, and
    // a closed standard output becomes a write error instead of ending the process on the spot.
    VT_CHECK(install_interrupt_cleanup());
    (void)std::signal(SIGPIPE, SIG_IGN);

    Rules rules{convert.sources, convert.target, convert.ignore_case};
    Progress progress;  // nobody watches a console conversion, and it cannot be cancelled
    VT_TRY(ConversionOutcome outcome, convert_archive(convert.input, std::move(rules), progress, convert.threads));
    // `outcome` goes out of scope on every road below, which removes the temporary archive.

    if (outcome.prepared) {
        VT_CHECK(save_output(*outcome.prepared, convert.output));
        outcome.report.output = convert.output;
        outcome.report.status = std::string(kStatusSaved);
    }
    if (convert.log_json) VT_CHECK(write_log(outcome.report, *convert.log_json, true));
    if (convert.log_txt) VT_CHECK(write_log(outcome.report, *convert.log_txt, false));

    const std::string summary = summary_line(outcome.report) + "\n";
    VT_CHECK(write_stdout(summary));
    for (const Issue& issue : outcome.report.issues) {
        const std::string line = issue_line(issue);
        (void)std::fwrite(line.data(), 1, line.size(), stderr);
    }

    if (!outcome.prepared) {
        return fail(format("Conversion blocked ({} issues); no output ERP was created.", outcome.report.issues.size()));
    }
    return {};
}

}  // namespace vantrell
