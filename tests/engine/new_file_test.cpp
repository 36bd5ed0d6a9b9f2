// Saving without overwriting: the refusals, where the temporary file goes, the race with a file
// that appears at the destination, the read-back check of a saved archive, and saves on a disk
// that damages, fails to flush or cannot copy between files.

#include "engine/new_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/md5.hpp"
#include "base/utf8.hpp"
#include "platform/file_read.hpp"
#include "support/archive_builder.hpp"
#include "support/bytes.hpp"
#include "support/run_program.hpp"
#include "support/shim_child.hpp"
#include "support/srv_builder.hpp"

namespace vantrell {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir)) names.push_back(item.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_text(const fs::path& path) {
    auto bytes = read_whole_file(path);
    return bytes ? std::string(as_text(*bytes)) : std::string("<unreadable>");
}

class NewFileTest : public ::testing::Test {
protected:
    fs::path dir() const { return scratch_.work(); }

    // A verified archive as the engine leaves it: a temporary file and a report that names its
    // MD5 and size.
    PreparedOutput prepared(std::string_view content) {
        auto file = TempFile::create_in(scratch_.tmp());
        if (!file) std::abort();
        EXPECT_EQ(::write(file->fd(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
        PreparedOutput out{Report{}, std::move(*file)};
        out.report.output_md5 = to_hex(md5_of(as_bytes(content)));
        out.report.output_bytes = content.size();
        return out;
    }

    test::ScratchDir scratch_;
};

TEST_F(NewFileTest, TemporaryNameIsDotTmpAndSixLettersOrDigitsBesideTheDestination) {
    auto file = begin_new_file(dir() / "out.erp");
    ASSERT_TRUE(file) << file.error().text();
    const fs::path temp = file->file.path();
    EXPECT_EQ(temp.parent_path(), dir());
    const std::string name = temp.filename();
    ASSERT_EQ(name.size(), 10u) << name;
    EXPECT_EQ(name.substr(0, 4), ".tmp");
    for (char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    EXPECT_TRUE(fs::exists(temp));

    drop_new_file(std::move(*file));
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{});
}

TEST_F(NewFileTest, FinishedFileExistsOnlyUnderTheDestinationName) {
    const fs::path destination = dir() / "log.txt";
    auto file = begin_new_file(destination);
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file->file.fd(), "hello", 5), 5);
    ASSERT_TRUE(finish_new_file(std::move(*file), destination));
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"log.txt"});
    EXPECT_EQ(read_text(destination), "hello");
}

TEST_F(NewFileTest, SavedFileGetsTheModeOfANewFileAndIsPrivateUntilThen) {
    // Other users (a game server, tools run as someone else) must be able to read what is saved,
    // as far as the umask allows; the half-written file is nobody else's business.
    const mode_t before = ::umask(0);
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}, mode_t{0}}) {
        ::umask(mask);
        const fs::path destination = dir() / ("umask" + std::to_string(mask));
        auto file = begin_new_file(destination);
        ASSERT_TRUE(file);
        EXPECT_EQ(fs::status(file->file.path()).permissions(), fs::perms(0600)) << mask;
        ASSERT_TRUE(finish_new_file(std::move(*file), destination));
        EXPECT_EQ(fs::status(destination).permissions(), fs::perms(0666 & ~mask)) << mask;
    }
    ::umask(before);
}

TEST_F(NewFileTest, BareFileNameIsCreatedInTheCurrentDirectory) {
    const fs::path before = fs::current_path();
    fs::current_path(dir());
    auto file = begin_new_file("bare.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->file.path().parent_path(), fs::path("."));
    EXPECT_EQ(names_in(dir()).size(), 1u);
    const Status finished = finish_new_file(std::move(*file), "bare.txt");
    fs::current_path(before);
    ASSERT_TRUE(finished) << finished.error().text();
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"bare.txt"});
}

TEST_F(NewFileTest, RefusalsBeforeAnythingIsCreated) {
    test::write_file(dir() / "taken", test::to_bytes("keep me"));
    fs::create_directory(dir() / "folder");
    fs::create_symlink("loop", dir() / "loop");  // a link to itself: its contents cannot be looked up
    fs::create_symlink("nowhere", dir() / "dangling");

    const std::string exists(kDestinationExists);
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {dir() / "taken", exists},
        {dir() / "folder", exists},
        {dir() / "dangling", exists},  // a link is a name that exists, wherever it points
        {dir() / "loop" / "x", "Too many levels of symbolic links"},
        {dir() / "missing" / "out.erp", "Cannot create temporary output file: No such file or directory"},
    };
    for (const auto& [destination, message] : cases) {
        auto file = begin_new_file(destination);
        ASSERT_FALSE(file) << destination;
        EXPECT_EQ(file.error().text(), message) << destination;
    }
    EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"dangling", "folder", "loop", "taken"}));
    EXPECT_EQ(read_text(dir() / "taken"), "keep me");
}

TEST_F(NewFileTest, FileThatAppearsAfterTheCheckIsNeverReplaced) {
    const fs::path destination = dir() / "out.erp";
    auto file = begin_new_file(destination);
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file->file.fd(), "ours", 4), 4);
    test::write_file(destination, test::to_bytes("theirs"));  // someone else got there first

    const Status finished = finish_new_file(std::move(*file), destination);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().text(), "Could not save to a new file: File exists");
    EXPECT_EQ(read_text(destination), "theirs");
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"out.erp"});
}

TEST_F(NewFileTest, SavedArchiveHoldsTheVerifiedBytesAndCanBeSavedAgain) {
    // More than one read-back chunk, and not a multiple of it.
    std::string content(3 * 65536 + 123, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 500);
    const PreparedOutput out = prepared(content);

    for (const char* name : {"first.erp", "second.erp"}) {
        const Status saved = save_output(out, dir() / name);
        ASSERT_TRUE(saved) << saved.error().text();
        EXPECT_EQ(read_text(dir() / name), content) << name;
    }
    EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"first.erp", "second.erp"}));
    EXPECT_TRUE(fs::exists(out.file.path()));
    EXPECT_EQ(read_text(out.file.path()), content);

    // A third save onto an existing name is refused before anything is copied.
    const Status again = save_output(out, dir() / "first.erp");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), std::string(kDestinationExists));
}

TEST_F(NewFileTest, SaveLargerThanACopyPieceIsReadBackWhole) {
    // The copy goes in pieces of 8 MiB with the read-back right behind it; the last piece is short.
    std::string content((std::size_t{40} << 20) + 7, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + (i >> 16));
    const PreparedOutput out = prepared(content);
    const Status saved = save_output(out, dir() / "large.erp");
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_TRUE(read_text(dir() / "large.erp") == content);
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"large.erp"});
}

TEST_F(NewFileTest, SaveThatDoesNotMatchTheReportLeavesNothing) {
    PreparedOutput no_md5 = prepared("archive bytes");
    no_md5.report.output_md5.reset();
    PreparedOutput wrong_md5 = prepared("archive bytes");
    wrong_md5.report.output_md5 = to_hex(md5_of(as_bytes("other bytes")));
    PreparedOutput wrong_size = prepared("archive bytes");
    wrong_size.report.output_bytes += 1;
    PreparedOutput upper_case = prepared("archive bytes");
    for (char& c : *upper_case.report.output_md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    for (const PreparedOutput* out : {&no_md5, &wrong_md5, &wrong_size, &upper_case}) {
        const Status saved = save_output(*out, dir() / "out.erp");
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().text(), "Saved output verification failed.");
        EXPECT_EQ(names_in(dir()), std::vector<std::string>{});
        EXPECT_TRUE(fs::exists(out->file.path()));
    }
}

TEST_F(NewFileTest, PreparedFileThatIsGoneFailsWithTheSystemError) {
    PreparedOutput out = prepared("archive bytes");
    fs::remove(out.file.path());
    const Status saved = save_output(out, dir() / "out.erp");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "No such file or directory");
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{});
}

// The program converting and saving while the shim makes the disk misbehave. The save is the
// only part of a conversion that copies between files or flushes one, so each fault hits it.
class SaveUnderFaultTest : public ::testing::Test {
protected:
    // An archive with a renamed resource and, when `bulk` is not 0, a stored fragment of that
    // many bytes that names nothing. A blocked one also holds the name the rename would give.
    void put_input(std::size_t bulk, bool blocked = false) {
        std::vector<test::EntrySpec> entries = {
            test::entry("hero_tex", "GfxSRVResource", 2, {test::fragment("DATA", test::build_srv("eaid://hero_tex.dds"))}),
        };
        if (blocked) entries.push_back(test::entry("villain_tex", "GfxMeshRes", 65536));
        if (bulk != 0) {
            ByteVec filler(bulk);
            for (std::size_t i = 0; i < bulk; ++i) filler[i] = static_cast<std::uint8_t>(i * 31 + (i >> 20));
            entries.push_back(test::entry("bulk", "GfxMeshRes", 65536, {test::fragment("temp", std::move(filler))}));
        }
        test::ArchiveSpec spec;
        spec.entries = std::move(entries);
        test::write_file(scratch_.work() / "in.erp", test::build_archive(spec).bytes);
    }

    // Converts in.erp to `output` with the shim preloaded and `fault` set, and checks that
    // nothing temporary is left, neither in TMPDIR nor beside the output.
    test::RunResult convert(const std::string& output, std::vector<std::string> fault,
                            const std::vector<std::string>& extra_args = {}) {
        fault.push_back("TMPDIR=" + scratch_.tmp().string());
        std::vector<std::string> argv = {VANTRELL_BINARY, "convert", "in.erp", "--from", "hero", "--to", "villain",
                                         "-o", output};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        test::RunResult r = test::run_with_environment(
            argv, test::shim_environment(VANTRELL_SAVE_FAULT_SHIM, fault), scratch_.work());
        EXPECT_EQ(scratch_.leftovers(), std::vector<std::string>{});
        for (const std::string& name : names_in(scratch_.work())) EXPECT_FALSE(name.starts_with(".tmp")) << name;
        return r;
    }

    [[nodiscard]] ByteVec saved(const std::string& name) const {
        auto bytes = read_whole_file(scratch_.work() / name);
        EXPECT_TRUE(bytes) << name;
        return bytes ? ByteVec(bytes->bytes().begin(), bytes->bytes().end()) : ByteVec{};
    }

    test::ScratchDir scratch_;
};

TEST_F(SaveUnderFaultTest, CopyDamagedOnItsWayToTheDiskIsRefused) {
    // The verified archive is intact; only what reached the new file differs, so only a
    // read-back of the new file can tell.
    put_input(0);
    const test::RunResult r = convert("out.erp", {"VANTRELL_SHIM_DAMAGE_COPY=1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Saved output verification failed.\n");
    EXPECT_EQ(names_in(scratch_.work()), std::vector<std::string>{"in.erp"});
}

TEST_F(SaveUnderFaultTest, FailedFlushIsTheSystemsErrorAndNothingIsSaved) {
    put_input(0);
    // Copied by the kernel, or the plain way where it cannot.
    for (const std::string copy : {"", "EXDEV"}) {
        std::vector<std::string> fault = {"VANTRELL_SHIM_FAIL_FSYNC=1"};
        if (!copy.empty()) fault.push_back("VANTRELL_SHIM_NO_COPY_RANGE=" + copy);
        const test::RunResult r = convert("out.erp", fault);
        EXPECT_EQ(r.exit_code, 1) << copy;
        EXPECT_EQ(r.err, std::string(std::strerror(EIO)) + "\n") << copy;
        EXPECT_EQ(names_in(scratch_.work()), std::vector<std::string>{"in.erp"}) << copy;
    }
}

TEST_F(SaveUnderFaultTest, BlockedConversionWhoseLogCannotBeFlushedLeavesNoLog) {
    put_input(0, true);
    // Without the fault it is blocked and writes both logs: no save comes before them.
    const test::RunResult blocked = convert("out.erp", {}, {"--log-json", "blocked.json", "--log-txt", "blocked.txt"});
    EXPECT_EQ(blocked.exit_code, 1);
    EXPECT_TRUE(blocked.err.ends_with("Conversion blocked (1 issues); no output ERP was created.\n")) << blocked.err;

    const test::RunResult r = convert("out.erp", {"VANTRELL_SHIM_FAIL_FSYNC=1"},
                                      {"--log-json", "log.json", "--log-txt", "log.txt"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, std::string(std::strerror(EIO)) + "\n");
    EXPECT_EQ(names_in(scratch_.work()), (std::vector<std::string>{"blocked.json", "blocked.txt", "in.erp"}));
}

TEST_F(SaveUnderFaultTest, CopyWithoutTheKernelsHelpSavesTheSameBytes) {
    // Over three of the digest's 4 MiB pieces, and a copy piece of 8 MiB followed by a short one.
    put_input((std::size_t{13} << 20) + 5);
    // Every run also proves that the saved file and the log were flushed after their last write
    // and before they got their names: the shim ends the program otherwise.
    const std::string check_flushed = "VANTRELL_SHIM_CHECK_FLUSHED=1";
    const test::RunResult reference = convert("reference.erp", {check_flushed}, {"--log-json", "log.json"});
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    const ByteVec expected = saved("reference.erp");
    ASSERT_GT(expected.size(), std::size_t{12} << 20);
    // The digest that the conversion followed its writer with, and the save its copy with, is
    // the digest of the bytes saved.
    auto log = read_whole_file(scratch_.work() / "log.json");
    ASSERT_TRUE(log);
    const auto doc = nlohmann::json::parse(as_text(*log));
    EXPECT_EQ(doc["output_md5"], to_hex(md5_of(expected)));
    EXPECT_EQ(doc["output_bytes"], expected.size());

    // Refused from the start, or after the first piece went through the kernel.
    for (const std::string refusal : {"EXDEV", "ENOSYS", "EXDEV:1"}) {
        const std::string output = "plain-" + refusal.substr(0, refusal.find(':')) +
                                   (refusal.find(':') == std::string::npos ? "" : "-late") + ".erp";
        const test::RunResult r = convert(output, {"VANTRELL_SHIM_NO_COPY_RANGE=" + refusal, check_flushed});
        ASSERT_EQ(r.exit_code, 0) << refusal << ": " << r.err;
        EXPECT_TRUE(saved(output) == expected) << refusal;
    }
}

}  // namespace
}  // namespace vantrell
