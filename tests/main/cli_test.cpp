/*
 * Tests the command line from two sides. The Binary fixture runs the built program as a child
 * process in a scratch folder and checks its exit code, standard output and standard error. The
 * in-process tests pass argument lists through build_cli and take_cli and read the resulting Cli
 * record. Across the tests, exit codes follow one rule: 0 for help, version and success, 2 for
 * errors the parser catches, and 1 for failures found after parsing. parse_threads and
 * collect_source_args are also tested directly.
 */
#include "main/cli.hpp"

#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "platform/file_read.hpp"
#include "support/archive_builder.hpp"
#include "support/bytes.hpp"
#include "support/run_program.hpp"

namespace vantrell {
namespace {

using test::entry;
using test::fragment;

// Runs the built program in a fresh scratch folder and checks that its TMPDIR stays empty.
class Binary : public ::testing::Test {
protected:
    // The program never sees the developer's display: without arguments it would open the real
    // window there and wait for someone to close it.
    void SetUp() override {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
    }
    // Gives the child the fixture's scratch TMPDIR and work folder. The closed list names standard
    // descriptors to close in the child. The leftovers check runs after every call, so any test
    // fails if the program leaves a file in its TMPDIR.
    test::RunResult run(const std::vector<std::string>& args, const std::vector<int>& closed = {}) {
        test::RunResult r = test::run_program(VANTRELL_BINARY, args, scratch_.tmp(), scratch_.work(), closed);
        EXPECT_EQ(scratch_.leftovers(), std::vector<std::string>{});
        return r;
    }
    // Writes into the work folder and returns the full path as a string, ready to use as a program
    // argument.
    std::string put(const std::string& name, Bytes bytes) {
        test::write_file(scratch_.work() / name, bytes);
        return (scratch_.work() / name).string();
    }
    test::ScratchDir scratch_;
};

// Help must show the summary line and both subcommand names, and convert's help must list every
// option; version output must be exact, with nothing on standard error.
TEST_F(Binary, HelpAndVersionSucceedOnStandardOutput) {
    const auto help = run({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Rename ERP identifiers and structured references. No arguments: desktop app."),
              std::string::npos)
        << help.out;
    EXPECT_NE(help.out.find("inspect"), std::string::npos);
    EXPECT_NE(help.out.find("convert"), std::string::npos);
    EXPECT_EQ(help.err, "");

    const auto convert_help = run({"convert", "--help"});
    EXPECT_EQ(convert_help.exit_code, 0);
    for (const char* option : {"INPUT", "--from", "--to", "--output", "--ignore-case", "--threads", "--log-json",
                               "--log-txt"}) {
        EXPECT_NE(convert_help.out.find(option), std::string::npos) << option;
    }

    const auto version = run({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "vantrell 0.1.0\n");
    EXPECT_EQ(version.err, "");
}

TEST_F(Binary, UsageErrorsEndWithTwo) {
    // The third case has no comment of its own: "8x" is not a plain number, so the parser refuses
    // --threads before the missing input matters.
    const std::vector<std::vector<std::string>> cases = {
        {"convert", "in.erp", "--to", "b", "-o", "out.erp"},                          // no --from
        {"convert", "in.erp", "--from", "a", "--to", "b"},                            // no --output
        {"convert", "in.erp", "--from", "a", "--to", "b", "-o", "o", "--threads", "8x"},
        {"convert", "in.erp", "--from", "a\xFF", "--to", "b", "-o", "out.erp"},       // not UTF-8
    };
    for (const auto& args : cases) {
        const auto r = run(args);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_EQ(r.out, "");
        // A usage error prints the convert usage text on standard error only, never on standard
        // output.
        EXPECT_NE(r.err.find("Usage: vantrell convert"), std::string::npos) << r.err;
    }
}

TEST_F(Binary, RunnerErrorsEndWithOne) {
    // Worker counts the engine refuses pass the parser; with a missing input the runner fails
    // first, so the exit code is 1, never a usage error.
    for (const std::string threads : {"0", "+8"}) {
        const auto r = run({"convert", "missing.erp", "--from", "a", "--to", "b", "-o", "out.erp", "--threads", threads});
        EXPECT_EQ(r.exit_code, 1) << threads << "\n" << r.err;
        EXPECT_EQ(r.out, "");
        ASSERT_FALSE(r.err.empty());
        // The only newline is the last character, so the error is exactly one line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
    }
    // No output file is created when the runner fails.
    EXPECT_FALSE(std::filesystem::exists(scratch_.work() / "out.erp"));
}

TEST_F(Binary, InspectRefusalsPrintOnlyTheErrorChain) {
    const std::string not_erp = put("not.erp", test::to_bytes("PK\x03\x04 zip, not an archive"));
    const std::string short_file = put("short.erp", test::to_bytes("ERP"));
    test::ArchiveSpec bad;
    // A fragment with compression 2, which the reader refuses; the message names the resource,
    // "bad".
    bad.entries.push_back(entry("bad", "T", 1, {fragment("data", "x", 2)}));
    const std::string bad_codec = put("codec.erp", test::build_archive(bad).bytes);

    // The first two messages are the system's own error texts; the others come from the archive
    // reader. Each case prints nothing but that line.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"missing.erp", "No such file or directory\n"},     {scratch_.work().string(), "Is a directory\n"},
        {not_erp, "This file is not an ERP archive.\n"},    {short_file, "Truncated binary data\n"},
        {bad_codec, "Unsupported compression 2 in bad.\n"},
    };
    for (const auto& [input, message] : cases) {
        const auto r = run({"inspect", input});
        EXPECT_EQ(r.exit_code, 1) << input;
        EXPECT_EQ(r.out, "") << input;
        EXPECT_EQ(r.err, message) << input;
    }
}

TEST_F(Binary, InspectSmallestArchive) {
    test::ArchiveSpec spec;
    spec.version = 3;
    // A version 3 archive with no entries: the summary gives the version, zero resources and the
    // file's size of 56 bytes.
    const auto r = run({"inspect", put("empty.erp", test::build_archive(spec).bytes)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "ERP v3 | 0 resources | 56 bytes\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Binary, InspectGroupsByTypeThenVersionAndShowsFiveIdentifiers) {
    // Seven entries give five type/version groups, and only the first five identifiers, in archive
    // order, are listed: "prefix" and "seventh" are left out.
    test::ArchiveSpec spec;
    spec.entries = {
        entry("mesh_1", "GfxMeshRes", 65536, {fragment("temp", "a", test::kZlib)}),
        entry("mesh_2", "GfxMeshRes", 327680, {fragment("temp", "b", test::kZstd)}),
        entry("spline", "AISplineData", 1),
        entry("mesh_3", "GfxMeshRes", 65536, {fragment("temp", "c")}),
        entry("lower", "aiSpline", 1),  // lowercase sorts after every uppercase letter
        entry("prefix", "Gfx", 7),      // a prefix sorts before the longer name
        entry("seventh", "AISplineData", 1),
    };
    const test::BuiltArchive built = test::build_archive(spec);
    const auto r = run({"inspect", put("seven.erp", built.bytes)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The byte count comes from the built archive, so this test does not fix the archive's length.
    EXPECT_EQ(r.out, "ERP v4 | 7 resources | " + std::to_string(built.bytes.size()) +
                         " bytes\n"
                         "AISplineData v1: 2\n"
                         "Gfx v7: 1\n"
                         "GfxMeshRes v65536: 2\n"
                         "GfxMeshRes v327680: 1\n"  // versions compare as numbers
                         "aiSpline v1: 1\n"
                         "mesh_1\nmesh_2\nspline\nmesh_3\nlower\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Binary, InspectEscapesTypeNamesAndIdentifiers) {
    // ESC [ 2 J would clear the screen, DEL would erase; the C1 control CSI is allowed in
    // identifiers.
    test::ArchiveSpec spec;
    // The literal is split after \x9B because a \x escape takes every hex digit after it, and "1"
    // would otherwise join the escape.
    spec.entries = {entry("hero\xC2\x9B" "1m", "\x1b[2JRes\x7F", 1)};
    const auto r = run({"inspect", put("controls.erp", test::build_archive(spec).bytes)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The first line is the summary, which depends on the archive's size; only the lines after it
    // are compared.
    const std::size_t first_break = r.out.find('\n');
    ASSERT_NE(first_break, std::string::npos);
    EXPECT_EQ(r.out.substr(first_break + 1),
              "\\u{1b}[2JRes\\u{7f} v1: 1\n"
              "hero\\u{9b}1m\n");
}

TEST_F(Binary, ClosedStandardStreamsAreNeverTakenByFiles) {
    // With standard output closed, the input file would otherwise be opened as descriptor 1 and
    // the summary written into it (or refused, once the input is closed again).
    test::ArchiveSpec spec;
    spec.version = 3;
    const std::string input = put("empty.erp", test::build_archive(spec).bytes);
    // A second build of the same spec gives the reference bytes, which relies on build_archive
    // producing the same bytes each time.
    const ByteVec before = test::build_archive(spec).bytes;

    const auto no_stdout = run({"inspect", input}, {1});
    EXPECT_EQ(no_stdout.exit_code, 0) << no_stdout.err;
    EXPECT_EQ(no_stdout.err, "");
    // With all three streams closed, no output can be captured, so only the exit code and the
    // unchanged input are checked.
    const auto none = run({"inspect", input}, {0, 1, 2});
    EXPECT_EQ(none.exit_code, 0);
    const auto bytes = read_whole_file(input);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(std::ranges::equal(*bytes, before));
}

TEST_F(Binary, NoArgumentsHandsOverToTheDesktopApp) {
    // Without a display the desktop program it hands over to fails like any runner, with the
    // window toolkit's own text.
    const auto r = run({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 only matches at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind("X11: ", 0), 0u) << r.err;
}

// The command line parsed in-process: the exit code of the parser's error (0 for help and
// version), or the parsed record.
struct Parsed {
    // Set only when parsing threw; cli is then left default-constructed.
    std::optional<int> error_code;
    Cli cli;
};

// Prepends the program name as argv[0]. The argv pointers point into args' strings, so args must
// stay alive and unchanged until app->parse returns; taking it by value guarantees that.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "vantrell");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    auto app = build_cli();
    try {
        app->parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        // CLI11 reports help and version as parse errors too, with exit code 0, so callers must
        // look at the code and not only at whether it is present.
        return {e.get_exit_code(), {}};
    }
    // take_cli is only called after a successful parse.
    return {std::nullopt, take_cli(*app)};
}

// A complete, valid convert line with extra words appended, so each case adds exactly one
// offending piece, for example a second --to.
std::vector<std::string> convert_with(std::vector<std::string> extra) {
    std::vector<std::string> args = {"convert", "in.erp", "--from", "a", "--to", "b", "-o", "out.erp"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

TEST(CommandLine, UsageErrors) {
    // --from may repeat, but --to, --output, --threads and --log-json may each appear only once,
    // and 18446744073709551616 is one above the largest 64-bit unsigned value.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"unknown subcommand", {"frobnicate"}},
        {"unknown option", {"--frob"}},
        {"inspect without input", {"inspect"}},
        {"inspect with two inputs", {"inspect", "a.erp", "b.erp"}},
        {"convert without --from", {"convert", "in.erp", "--to", "b", "-o", "out.erp"}},
        {"convert without --output", {"convert", "in.erp", "--from", "a", "--to", "b"}},
        {"convert without --to", {"convert", "in.erp", "--from", "a", "-o", "out.erp"}},
        {"convert without input", {"convert", "--from", "a", "--to", "b", "-o", "out.erp"}},
        {"two values after one --from", {"convert", "in.erp", "--from", "a", "x", "--to", "b", "-o", "out.erp"}},
        {"--to twice", convert_with({"--to", "c"})},
        {"--output twice", convert_with({"--output", "other.erp"})},
        {"--threads twice", convert_with({"--threads", "2", "--threads", "3"})},
        {"--log-json twice", convert_with({"--log-json", "a", "--log-json", "b"})},
        {"--log-txt without value", convert_with({"--log-txt"})},
        {"--threads -1", convert_with({"--threads", "-1"})},
        {"--threads 8x", convert_with({"--threads", "8x"})},
        {"--threads empty", convert_with({"--threads", ""})},
        {"--threads 2^64", convert_with({"--threads", "18446744073709551616"})},
        {"--threads +", convert_with({"--threads", "+"})},
        {"--threads -", convert_with({"--threads", "-"})},
        {"--from not UTF-8", {"convert", "in.erp", "--from", "a\xFF", "--to", "b", "-o", "out.erp"}},
        {"second --from not UTF-8", convert_with({"--from", "\xED\xA0\x80"})},
        {"--to not UTF-8", {"convert", "in.erp", "--from", "a", "--to", "\xC3", "-o", "out.erp"}},
        {"--ignore-case with a value", convert_with({"--ignore-case=yes"})},
        {"two subcommands", {"inspect", "a.erp", "convert", "in.erp", "--from", "a", "--to", "b", "-o", "o"}},
    };
    for (const auto& [name, args] : cases) {
        const Parsed p = parse(args);
        ASSERT_TRUE(p.error_code.has_value()) << name;
        // Help and version also give a code, so a nonzero code is what marks a real error.
        EXPECT_NE(*p.error_code, 0) << name;
    }
}

TEST(CommandLine, HelpAndVersionAreNotErrors) {
    // Each of these gives code 0 through the parse-error path, so error_code is set even though
    // nothing failed.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-h"}, {"--help"}, {"-V"}, {"--version"}, {"inspect", "--help"}, {"convert", "-h"}}) {
        const Parsed p = parse(args);
        ASSERT_TRUE(p.error_code.has_value()) << args[0];
        EXPECT_EQ(*p.error_code, 0) << args[0];
    }
}

TEST(CommandLine, ConvertRecord) {
    // The three --from values stay in command-line order, including the repeated "a". "+8" becomes
    // 8, and the path with a space is kept whole.
    const Parsed p = parse({"convert", "in dir/in.erp", "--from", "a", "--to", "t", "--from", "b", "-o", "out.erp",
                            "--from", "a", "--ignore-case", "--threads", "+8", "--log-json", "log.json", "--log-txt",
                            "log.txt"});
    ASSERT_FALSE(p.error_code.has_value());
    ASSERT_TRUE(p.cli.command.has_value());
    const Convert& c = std::get<Convert>(*p.cli.command);
    EXPECT_EQ(c.input, std::filesystem::path("in dir/in.erp"));
    EXPECT_EQ(c.sources, (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(c.target, "t");
    EXPECT_EQ(c.output, std::filesystem::path("out.erp"));
    EXPECT_TRUE(c.ignore_case);
    EXPECT_EQ(c.threads, 8u);
    EXPECT_EQ(c.log_json, std::filesystem::path("log.json"));
    EXPECT_EQ(c.log_txt, std::filesystem::path("log.txt"));

    // The smallest convert line; the range of --threads and empty texts are the engine's to refuse.
    const Parsed minimal = parse({"convert", "in.erp", "--from", "", "--to", "", "--output", "o"});
    ASSERT_FALSE(minimal.error_code.has_value());
    const Convert& m = std::get<Convert>(*minimal.cli.command);
    EXPECT_EQ(m.sources, std::vector<std::string>{""});
    EXPECT_FALSE(m.ignore_case);
    EXPECT_FALSE(m.threads.has_value());
    EXPECT_FALSE(m.log_json.has_value());
    EXPECT_FALSE(m.log_txt.has_value());
    // The parser accepts 0, 65 and the 64-bit maximum; the stored value must equal what
    // parse_threads returns for the same text.
    for (const std::string threads : {"0", "65", "18446744073709551615"}) {
        const Parsed t = parse(convert_with({"--threads", threads}));
        ASSERT_FALSE(t.error_code.has_value()) << threads;
        EXPECT_EQ(std::get<Convert>(*t.cli.command).threads, parse_threads(threads));
    }
    // Paths are operating-system strings: any bytes pass.
    EXPECT_FALSE(parse({"convert", "in\xFF.erp", "--from", "a", "--to", "b", "-o", "o\xFF"}).error_code.has_value());
}

TEST(CommandLine, InspectAndNoCommand) {
    const Parsed p = parse({"inspect", "archive.erp"});
    ASSERT_FALSE(p.error_code.has_value());
    EXPECT_EQ(std::get<Inspect>(*p.cli.command).input, std::filesystem::path("archive.erp"));
    // With no arguments there is no command, which is the case where the program hands over to the
    // desktop app.
    const Parsed none = parse({});
    ASSERT_FALSE(none.error_code.has_value());
    EXPECT_FALSE(none.cli.command.has_value());
}

TEST(ParseThreads, AcceptsAnOptionalPlusAndDigitsOnly) {
    // Only a single optional leading plus followed by ASCII digits is accepted. Leading zeros are
    // fine, anything above 18446744073709551615 is refused, and whitespace, a minus, a second sign
    // or a hex prefix make the result empty.
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"8", 8},
        {"+8", 8},
        {"0", 0},
        {"65", 65},
        {"007", 7},
        {"18446744073709551615", kMax},
        {"+18446744073709551615", kMax},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {"8x", std::nullopt},
        {" 8", std::nullopt},
        {"8 ", std::nullopt},
        {"0x10", std::nullopt},
        {"\xD9\xA3", std::nullopt},  // a non-ASCII digit
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_threads(text), want) << text;
}

TEST(CollectSourceArgs, EmptyWithoutAConvertLine) {
    // Sources in command-line order are checked through the Convert record above.
    auto app = build_cli();
    // Nothing has been parsed, so the convert subcommand holds no --from values and the list is
    // empty.
    EXPECT_TRUE(collect_source_args(*app->get_subcommand("convert")).empty());
}

}  // namespace
}  // namespace vantrell
