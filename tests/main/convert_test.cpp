// `vantrell convert` through the built program: what each failing step skips, what goes to
// standard output and error, the logs a conversion leaves, and that neither a finished nor an
// interrupted conversion leaves a temporary file behind.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/md5.hpp"
#include "base/utf8.hpp"
#include "platform/file_read.hpp"
#include "support/archive_builder.hpp"
#include "support/bytes.hpp"
#include "support/run_program.hpp"
#include "support/srv_builder.hpp"

extern char** environ;

namespace vantrell {
namespace {

namespace fs = std::filesystem;
using test::entry;
using test::fragment;

const std::string kExists =
    "The destination already exists. Choose a new filename; existing files are never overwritten.\n";

ByteVec archive_of(std::vector<test::EntrySpec> entries) {
    test::ArchiveSpec spec;
    spec.entries = std::move(entries);
    return test::build_archive(spec).bytes;
}

// Two renamed resources, one of them with an SRV payload that names the other.
ByteVec renamable_archive() {
    return archive_of({
        entry("hero_tex", "GfxSRVResource", 2, {fragment("DATA", test::build_srv("eaid://hero_tex.dds"))}),
        entry("hero_mesh", "GfxMeshRes", 65536, {fragment("temp", "no names in here", test::kZlib)}),
        entry("track", "GfxMeshRes", 65536, {fragment("temp", "nothing", test::kZstd)}),
    });
}

class ConvertTest : public ::testing::Test {
protected:
    // Runs the program in the work folder and checks that it left no temporary file, neither in
    // its TMPDIR nor beside the files it saves.
    test::RunResult run(const std::vector<std::string>& args) {
        test::RunResult r = test::run_program(VANTRELL_BINARY, args, scratch_.tmp(), scratch_.work());
        EXPECT_EQ(scratch_.leftovers(), std::vector<std::string>{});
        EXPECT_EQ(temporaries_in_work(), std::vector<std::string>{});
        return r;
    }
    std::vector<std::string> temporaries_in_work() const {
        std::vector<std::string> names;
        for (const auto& item : fs::recursive_directory_iterator(scratch_.work())) {
            const std::string name = item.path().filename();
            if (name.starts_with(".tmp")) names.push_back(name);
        }
        return names;
    }
    std::string put(const std::string& name, Bytes bytes) {
        test::write_file(scratch_.work() / name, bytes);
        return name;
    }
    fs::path at(const std::string& name) const { return scratch_.work() / name; }
    bool exists(const std::string& name) const { return fs::exists(at(name)); }
    std::string contents(const std::string& name) const {
        auto bytes = read_whole_file(at(name));
        return bytes ? std::string(as_text(*bytes)) : std::string("<unreadable>");
    }

    test::ScratchDir scratch_;
};

TEST_F(ConvertTest, SuccessSavesThenWritesLogsThatReadSaved) {
    const std::string input = put("in.erp", renamable_archive());
    const auto r = run({"convert", input, "--from", "hero", "--to", "villain", "-o", "out.erp", "--log-json",
                        "log.json", "--log-txt", "log.txt"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Saved | 3 resources | 2 renamed | 1 payloads changed | 1 string changes\n");
    EXPECT_EQ(r.err, "");

    const auto doc = nlohmann::json::parse(contents("log.json"));
    EXPECT_EQ(doc["status"], "Saved");
    EXPECT_EQ(doc["input"], "in.erp");
    EXPECT_EQ(doc["output"], "out.erp");
    EXPECT_EQ(doc["output_bytes"], fs::file_size(at("out.erp")));

    const std::string text = contents("log.txt");
    EXPECT_TRUE(text.starts_with(r.out + "Input: in.erp\nVerification: Passed")) << text;
    EXPECT_NE(text.find("\nOutput: out.erp\nRENAME [GfxSRVResource] hero_tex -> villain_tex\n"), std::string::npos)
        << text;

    // The saved archive is a valid one with the new names.
    const auto inspect = run({"inspect", "out.erp"});
    EXPECT_EQ(inspect.exit_code, 0) << inspect.err;
    EXPECT_NE(inspect.out.find("\nvillain_tex\nvillain_mesh\ntrack\n"), std::string::npos) << inspect.out;
}

TEST_F(ConvertTest, EngineFailuresStopBeforeAnythingIsWritten) {
    const std::string input = put("in.erp", renamable_archive());
    auto convert = [&](std::string in, std::vector<std::string> from, std::string to, std::vector<std::string> extra) {
        std::vector<std::string> args = {"convert", in};
        for (auto& f : from) args.insert(args.end(), {"--from", f});
        args.insert(args.end(), {"--to", to, "-o", "out.erp", "--log-json", "log.json", "--log-txt", "log.txt"});
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        // The worker count is checked after reading, so the read error wins.
        {convert("missing.erp", {"hero"}, "villain", {"--threads", "0"}),
         "Cannot read missing.erp: No such file or directory\n"},
        {convert(input, {"hero"}, "villain", {"--threads", "0"}), "Worker count must be between 1 and 64.\n"},
        {convert(input, {"hero"}, "villain", {"--threads", "65"}), "Worker count must be between 1 and 64.\n"},
        // The rules are refused before the input is even looked at.
        {convert("missing.erp", {""}, "villain", {}), "Source names cannot be empty.\n"},
        {convert("missing.erp", {"hero", "hero"}, "villain", {}), "Duplicate source name: hero\n"},
        {convert("missing.erp", {"hero"}, "", {}), "Enter one target name.\n"},
        {convert(put("bad.erp", test::to_bytes("PK not an archive")), {"hero"}, "villain", {}),
         "This file is not an ERP archive.\n"},
    };
    for (const auto& [args, message] : cases) {
        const auto r = run(args);
        EXPECT_EQ(r.exit_code, 1) << message;
        EXPECT_EQ(r.out, "") << message;
        EXPECT_EQ(r.err, message);
        EXPECT_FALSE(exists("out.erp") || exists("log.json") || exists("log.txt")) << message;
    }
}

TEST_F(ConvertTest, ExistingOutputIsRefusedAfterTheEngineRanAndNoLogIsWritten) {
    const std::string input = put("in.erp", renamable_archive());
    put("out.erp", test::to_bytes("precious"));
    const auto r = run({"convert", input, "--from", "hero", "--to", "villain", "-o", "out.erp", "--log-json",
                        "log.json", "--log-txt", "log.txt"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kExists);
    EXPECT_EQ(contents("out.erp"), "precious");
    EXPECT_FALSE(exists("log.json") || exists("log.txt"));
}

TEST_F(ConvertTest, LogFailuresKeepWhatEarlierStepsWrote) {
    const std::string input = put("in.erp", renamable_archive());

    // An existing JSON log: the archive is saved, the text log is not written, nothing printed.
    put("old.json", test::to_bytes("old"));
    auto r = run({"convert", input, "--from", "hero", "--to", "villain", "-o", "a.erp", "--log-json", "old.json",
                  "--log-txt", "a.txt"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kExists);
    EXPECT_TRUE(exists("a.erp"));
    EXPECT_EQ(contents("old.json"), "old");
    EXPECT_FALSE(exists("a.txt"));

    // One path for both logs: the JSON log takes it, the text log then finds it taken.
    r = run({"convert", input, "--from", "hero", "--to", "villain", "-o", "b.erp", "--log-json", "same.log",
             "--log-txt", "same.log"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kExists);
    EXPECT_TRUE(exists("b.erp"));
    EXPECT_EQ(nlohmann::json::parse(contents("same.log"))["output"], "b.erp");

    // A log in a folder that does not exist.
    r = run({"convert", input, "--from", "hero", "--to", "villain", "-o", "c.erp", "--log-txt", "no/such/c.txt"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Cannot create temporary output file: No such file or directory\n");
    EXPECT_TRUE(exists("c.erp"));
}

TEST_F(ConvertTest, BlockedConversionWritesItsLogAndPrintsItsIssues) {
    // villain\x"q comes first, so hero\x"q would take its name.
    const std::string input = put("in.erp", archive_of({
                                                entry("villain\\x\"q", "GfxMeshRes", 65536),
                                                entry("hero\\x\"q", "GfxMeshRes", 65536),
                                                entry("hero_ok", "GfxMeshRes", 65536),
                                            }));
    const auto r = run({"convert", input, "--from", "hero", "--to", "villain", "-o", "out.erp", "--log-txt",
                        "log.txt"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Blocked | 3 resources | 0 renamed | 0 payloads changed | 0 string changes\n");
    EXPECT_EQ(r.err,
              "hero\\x\"q: Cannot rename: the resulting identifier conflicts with another resource (ASCII "
              "case-insensitive comparison). | other: Some(\"villain\\\\x\\\"q\") | target: Some(\"villain\\\\x\\\"q\")\n"
              "Conversion blocked (1 issues); no output ERP was created.\n");
    EXPECT_FALSE(exists("out.erp"));
    const std::string text = contents("log.txt");
    EXPECT_TRUE(text.starts_with(r.out + "Input: in.erp\nVerification: Conversion stopped; no output ERP was created.\n"
                                         "BLOCKED: hero\\x\"q | "))
        << text;
    EXPECT_EQ(text.find("Output:"), std::string::npos);

    // A refused identifier has no conflicting resource: None in its place. 2000 letters that
    // each become 17 give an identifier above the 32766-byte limit.
    const std::string many = put("many.erp", archive_of({entry(std::string(2000, 'a'), "GfxMeshRes", 65536)}));
    const auto invalid = run({"convert", many, "--from", "a", "--to", std::string(17, 'b'), "-o", "out.erp"});
    EXPECT_EQ(invalid.exit_code, 1);
    const std::string expected = std::string(2000, 'a') +
                                 ": Resource identifier is empty, too long, or contains a control character | "
                                 "other: None | target: Some(\"" + std::string(34000, 'b') + "\")\n"
                                 "Conversion blocked (1 issues); no output ERP was created.\n";
    EXPECT_TRUE(invalid.err == expected) << invalid.err.substr(0, 200);
}

TEST_F(ConvertTest, BlockedLogsCarryTheInputDigest) {
    // Blocked by the identifier stage and by the analysis: either way the report waits for the
    // input's digest, which the JSON log holds; the text log never shows whole-file digests.
    const std::vector<std::pair<std::string, ByteVec>> cases = {
        {"conflict", archive_of({entry("villain_a", "GfxMeshRes", 65536), entry("hero_a", "GfxMeshRes", 65536)})},
        {"refusal", archive_of({entry("keep", "OpaqueRes", 1, {fragment("DATA", "holds hero inside")})})},
    };
    for (const auto& [name, archive] : cases) {
        const std::string input = put(name + ".erp", archive);
        const auto r = run({"convert", input, "--from", "hero", "--to", "villain", "-o", "out.erp", "--log-json",
                            name + ".json", "--log-txt", name + ".txt"});
        EXPECT_EQ(r.exit_code, 1) << name;
        EXPECT_FALSE(exists("out.erp")) << name;
        const auto doc = nlohmann::json::parse(contents(name + ".json"));
        EXPECT_EQ(doc["status"], "Blocked") << name;
        EXPECT_EQ(doc["input_md5"], to_hex(md5_of(archive))) << name;
        EXPECT_EQ(doc["input_bytes"], archive.size()) << name;
        EXPECT_TRUE(contents(name + ".txt").starts_with("Blocked | ")) << name;
    }
}

TEST_F(ConvertTest, ControlCharactersNeverReachTheTerminal) {
    // An identifier with the C1 controls NEL and CSI (valid in identifiers), and a fragment tag
    // holding ESC [ 2 J, which the analysis error quotes.
    const std::string input = put("in.erp", archive_of({
                                                entry("hero\xC2\x85n\xC2\x9B", "OpaqueRes", 1,
                                                      {fragment("\x1b[2J", "holds hero inside")}),
                                            }));
    const auto r = run({"convert", input, "--from", "hero", "--to", "villain", "-o", "out.erp", "--log-txt",
                        "log.txt", "--log-json", "log.json"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("hero\\u{85}n\\u{9b}: Fragment 0 (\\u{1b}[2J): ")) << r.err;
    EXPECT_NE(r.err.find(" | other: None | target: None\nConversion blocked (1 issues)"), std::string::npos) << r.err;
    for (const char raw : {'\x1b', '\x85', '\x9b'}) EXPECT_EQ(r.err.find(raw), std::string::npos) << r.err;

    // The logs keep the texts as they are (JSON escapes only what JSON must).
    EXPECT_NE(contents("log.txt").find("BLOCKED: hero\xC2\x85n\xC2\x9B | Fragment 0 (\x1b[2J): "), std::string::npos);
    const auto doc = nlohmann::json::parse(contents("log.json"));
    EXPECT_EQ(doc["issues"][0]["resource"], "hero\xC2\x85n\xC2\x9B");
}

TEST_F(ConvertTest, UnusableTemporaryFolderIsNamedInTheError) {
    const std::string input = put("in.erp", renamable_archive());
    test::write_file(at("plain_file"), test::to_bytes("not a folder"));
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {at("missing"), "No such file or directory"},
        {at("plain_file"), "Not a directory"},
    };
    for (const auto& [tmpdir, system_text] : cases) {
        const auto r = test::run_program(VANTRELL_BINARY, {"convert", input, "--from", "hero", "--to", "villain", "-o",
                                                           "out.erp"},
                                         tmpdir, scratch_.work());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Cannot create the temporary ERP in " + tmpdir.string() + ": " + system_text + "\n");
        EXPECT_FALSE(exists("out.erp"));
    }
}

// ---- interrupts ----------------------------------------------------------------------------

// A child whose output is thrown away, so the test can signal it while it runs. env(1) sets
// TMPDIR and then becomes the program, keeping its process id.
pid_t spawn_quiet(const std::vector<std::string>& args, const fs::path& tmpdir, const fs::path& cwd) {
    std::vector<std::string> words = {"/usr/bin/env", "TMPDIR=" + tmpdir.string(), VANTRELL_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

bool holds_temporary(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (std::string(it->path().filename()).starts_with(".tmp")) return true;
    }
    return false;
}

TEST_F(ConvertTest, InterruptRemovesTemporaryFiles) {
    // Large enough that each stage takes a moment: 16 resources of 1 MiB, no source anywhere.
    std::vector<test::EntrySpec> entries;
    for (int i = 0; i < 16; ++i) {
        ByteVec payload(1 << 20);
        for (std::size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<std::uint8_t>((j * 131 + i) >> 3);
        entries.push_back(entry("res_" + std::to_string(i), "GfxMeshRes", 65536, {fragment("temp", std::move(payload))}));
    }
    const std::string input = put("big.erp", archive_of(std::move(entries)));

    struct Case {
        int signo;
        fs::path watched;  // the engine's archive in TMPDIR, or the new file beside the output
    };
    for (const Case& c : {Case{SIGINT, scratch_.tmp()}, Case{SIGTERM, scratch_.work()}, Case{SIGHUP, scratch_.tmp()},
                         Case{SIGQUIT, scratch_.work()}}) {
        fs::remove(at("out.erp"));
        const pid_t pid = spawn_quiet({"convert", input, "--from", "zzq", "--to", "y", "-o", "out.erp"}, scratch_.tmp(),
                                      scratch_.work());
        ASSERT_GT(pid, 0);
        int status = 0;
        bool done = false;
        bool signalled = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            done = ::waitpid(pid, &status, WNOHANG) == pid;
            if (!done && !signalled && holds_temporary(c.watched)) {
                // A moment for the new file to be registered after its creation.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ::kill(pid, c.signo);
                signalled = true;
            }
            if (!done) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (!done) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the conversion did not end";
        }
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        if (WEXITSTATUS(status) == 0) {
            // It finished before the signal arrived; then it must really have finished.
            EXPECT_TRUE(exists("out.erp")) << c.signo;
        } else {
            EXPECT_TRUE(signalled);
            EXPECT_EQ(WEXITSTATUS(status), 128 + c.signo);
            // Unless the signal came after the rename, there is no output; if there is one, it
            // is whole (no source occurs, so it equals the input).
            if (exists("out.erp")) {
                EXPECT_TRUE(contents("out.erp") == contents("big.erp")) << c.signo;
            }
        }
        EXPECT_EQ(scratch_.leftovers(), std::vector<std::string>{}) << c.signo;
        EXPECT_EQ(temporaries_in_work(), std::vector<std::string>{}) << c.signo;
    }
}

}  // namespace
}  // namespace vantrell
