#include "main/convert.hpp"

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "engine/log.hpp"
#include "engine/new_file.hpp"
#include "engine/pipeline.hpp"
#include "engine/progress.hpp"
#include "main/console.hpp"
#include "platform/cleanup.hpp"

namespace vantrell {

namespace {

// None, or Some("...") with the text escaped for the quoted form.
std::string debug_optional(const std::optional<std::string>& text) {
    if (!text) return "None";
    return "Some(\"" + terminal_safe_quoted(*text) + "\")";
}

std::string issue_line(const Issue& issue) {
    return format("{}: {} | other: {} | target: {}\n", terminal_safe(issue.resource),
                  terminal_safe(issue.message), debug_optional(issue.other_resource),
                  debug_optional(issue.target));
}

}  // namespace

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
    if (convert.log_json) VT_CHECK(write_log(outcome.report, *convert.log_json, LogFormat::json));
    if (convert.log_txt) VT_CHECK(write_log(outcome.report, *convert.log_txt, LogFormat::text));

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
