/*
 * Defines the `vantrell` command line with CLI11 and runs what it names. process_entry builds the
 * definition, parses argv, copies the chosen subcommand's values into an Inspect or Convert record
 * and only then runs it. run_command sends an empty record to the desktop runner and the others to
 * run_inspect or run_convert.
 */
#include "main/cli.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <utility>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "main/convert.hpp"
#include "main/inspect.hpp"

namespace vantrell {

namespace {

constexpr const char* kAbout = "Rename ERP identifiers and structured references. No arguments: desktop app.";
constexpr const char* kVersionLine = "vantrell 0.1.0";

// Validators return an empty text when the value is accepted; the parser turns any other text
// into a usage error for the option.
const CLI::Validator kThreadsValue(
    [](std::string& value) {
        // Only the form is checked: "+8" and "0" pass, while "-1" and "8 " fail.
        return parse_threads(value) ? std::string() : std::string("invalid value: expected an unsigned 64-bit integer");
    },
    "");

const CLI::Validator kUnicodeText(
    [](std::string& value) {
        return validate_utf8(value) ? std::string() : std::string("invalid value: the text is not valid UTF-8");
    },
    "");

// The parser's message, then the usage line of the subcommand it concerns.
std::string usage_failure(const CLI::App* app, const CLI::Error& error) {
    // get_subcommands lists the parsed subcommands, so the usage shown is that of the subcommand
    // given, named by its path such as "vantrell convert". With none, it stays the top-level
    // usage.
    const CLI::App* shown = app;
    std::string name = app->get_name();
    for (const CLI::App* sub : app->get_subcommands()) {
        shown = sub;
        name += " " + sub->get_name();
    }
    const std::string usage = CLI::Formatter().make_usage(shown, name);
    return std::string("error: ") + error.what() + "\n\n" + usage + "Run with --help for more information.\n";
}

// The values of a set-once option, or nothing when it was not given.
std::optional<std::string> single_value(const CLI::App& app, const std::string& name) {
    const CLI::Option* option = app.get_option(name);
    // get_option throws for a name the definition lacks, so only names that build_cli gave this
    // subcommand may be asked for. Of several values, the first is returned.
    if (option->count() == 0 || option->results().empty()) return std::nullopt;
    return option->results().front();
}

// input, --from, --to and -o are required, so after a successful parse their value_or fallbacks
// are not reached.
Convert take_convert(const CLI::App& convert) {
    Convert out;
    out.input = std::filesystem::path(single_value(convert, "input").value_or(std::string()));
    out.sources = collect_source_args(convert);
    out.target = single_value(convert, "--to").value_or(std::string());
    out.output = std::filesystem::path(single_value(convert, "--output").value_or(std::string()));
    out.ignore_case = convert.get_option("--ignore-case")->count() > 0;
    // This parse cannot fail, because kThreadsValue already accepted the same text.
    if (auto threads = single_value(convert, "--threads")) out.threads = parse_threads(*threads);
    if (auto path = single_value(convert, "--log-json")) out.log_json = std::filesystem::path(*path);
    if (auto path = single_value(convert, "--log-txt")) out.log_txt = std::filesystem::path(*path);
    return out;
}

// An empty command means no subcommand was named.
Status run_command(const Cli& cli, DesktopRunner desktop) {
    if (!cli.command) return desktop();
    if (const auto* inspect = std::get_if<Inspect>(&*cli.command)) return run_inspect(inspect->input);
    return run_convert(std::get<Convert>(*cli.command));
}

}  // namespace

std::optional<std::uint64_t> parse_threads(std::string_view text) {
    // Only one leading plus is dropped: "+42" gives 42, while "++1" and a lone "+" give nothing.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // One past the largest u64, "18446744073709551616", overflows in the last addition and
        // gives nothing.
        if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
            return std::nullopt;
        }
    }
    return value;
}

std::unique_ptr<CLI::App> build_cli() {
    auto app = std::make_unique<CLI::App>(kAbout, "vantrell");
    app->set_version_flag("-V,--version", kVersionLine);
    // No subcommand means the desktop app. At most one may be named, so take_cli finds one record
    // or none.
    app->require_subcommand(0, 1);
    app->failure_message(usage_failure);

    CLI::App* inspect = app->add_subcommand("inspect");
    inspect->add_option("input")->required()->type_name("INPUT");

    CLI::App* convert = app->add_subcommand("convert");
    convert->add_option("input")->required()->type_name("INPUT");
    // Each --from adds one value; the option may be repeated.
    convert->add_option("--from")->required()->type_name("SOURCES")->take_all()->check(kUnicodeText);
    convert->add_option("--to")->required()->type_name("TARGET")->check(kUnicodeText);
    convert->add_option("-o,--output")->required()->type_name("OUTPUT");
    convert->add_flag("--ignore-case")->disable_flag_override();  // a flag takes no value
    convert->add_option("--threads")->type_name("THREADS")->check(kThreadsValue);
    convert->add_option("--log-json")->type_name("LOG_JSON");
    convert->add_option("--log-txt")->type_name("LOG_TXT");
    return app;
}

Cli take_cli(const CLI::App& app) {
    Cli cli;
    // At most one parsed subcommand is listed, so the loop sets the command once or leaves it
    // empty.
    for (const CLI::App* sub : app.get_subcommands()) {
        if (sub->get_name() == "inspect") {
            cli.command = Inspect{std::filesystem::path(single_value(*sub, "input").value_or(std::string()))};
        } else if (sub->get_name() == "convert") {
            cli.command = take_convert(*sub);
        }
    }
    return cli;
}

std::vector<std::string> collect_source_args(const CLI::App& convert) {
    // The non-throwing lookup gives an App without --from, such as inspect, an empty list.
    const CLI::Option* sources = convert.get_option_no_throw("--from");
    if (sources == nullptr || sources->count() == 0) return {};
    return sources->results();
}

int process_entry(int argc, char** argv, DesktopRunner desktop) {
    Cli cli;
    {
        std::unique_ptr<CLI::App> app = build_cli();
        try {
            // CLI11 raises help and version requests as ParseError too, so a caught error may
            // still end with 0.
            app->parse(argc, argv);
        } catch (const CLI::ParseError& error) {
            // Help and version print to standard output and succeed; anything else is a usage error.
            return app->exit(error) == 0 ? 0 : 2;
        }
        cli = take_cli(*app);
    }  // the parsed values are released before the runner starts

    const Status status = run_command(cli, desktop);
    if (!status) {
        // Error chains quote identifiers and payload texts, which must not drive the terminal.
        const std::string text = terminal_safe(status.error().text()) + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        return 1;
    }
    return 0;
}

}  // namespace vantrell
