#pragma once

// The command line: its definition, the records its subcommands parse into, and the process
// entry that dispatches to the runners.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace CLI {
class App;
}

namespace vantrell {

// `vantrell inspect INPUT`
struct Inspect {
    std::filesystem::path input;
};

// `vantrell convert INPUT --from ... --to ... -o ...`
struct Convert {
    std::filesystem::path input;
    std::vector<std::string> sources;  // UTF-8, in command-line order, duplicates kept
    std::string target;                // UTF-8
    std::filesystem::path output;
    bool ignore_case = false;
    std::optional<std::uint64_t> threads;  // unchecked range: the engine refuses 0 and above 64
    std::optional<std::filesystem::path> log_json;
    std::optional<std::filesystem::path> log_txt;
};

using CliCommand = std::variant<Inspect, Convert>;

// The parsed command line; no command means the desktop app.
struct Cli {
    std::optional<CliCommand> command;
};

// The definition of `vantrell` with its `inspect` and `convert` subcommands. Options are not
// bound to variables: their values are taken out of the parsed definition afterwards.
[[nodiscard]] std::unique_ptr<CLI::App> build_cli();

// Moves the values of a parsed definition into the record of its subcommand (none when the
// command line named no subcommand).
[[nodiscard]] Cli take_cli(const CLI::App& app);

// Every `--from` value of a parsed `convert` subcommand, in command-line order.
[[nodiscard]] std::vector<std::string> collect_source_args(const CLI::App& convert);

// A `--threads` value: an optional "+" and then one or more ASCII digits, at most the largest
// u64. Anything else, including a sign "-", spaces or an empty text, gives nothing.
[[nodiscard]] std::optional<std::uint64_t> parse_threads(std::string_view text);

// Opens the desktop window; main() passes it in so that the command line never links the GUI.
using DesktopRunner = Status (*)();

// Parses the command line, runs the chosen runner and returns the process exit code: 0 on
// success, help and version; 1 when a runner fails (its error chain goes to standard error);
// 2 on a usage error. With no subcommand the process goes to `desktop`.
[[nodiscard]] int process_entry(int argc, char** argv, DesktopRunner desktop);

}  // namespace vantrell
