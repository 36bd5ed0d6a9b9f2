/*
 * Each test runs with TMPDIR pointed at its scratch folder's tmp/ directory, so temporary files it
 * leaves are caught. SetUp makes the scratch folder and redirects TMPDIR, saving the old value.
 * TearDown checks for leftovers while the folder still exists, then restores TMPDIR and removes
 * the folder. convert writes the archive into the work folder and runs convert_archive on that
 * path.
 */
#include "support/conversion_fixture.hpp"

#include <cstdlib>

#include "platform/file_read.hpp"
#include "support/bytes.hpp"

namespace vantrell::test {

Rules make_rules(std::vector<std::string> sources, std::string target, bool ignore_case) {
    return Rules{std::move(sources), std::move(target), ignore_case};
}

void ConversionTest::SetUp() {
    scratch_.emplace();
    // The old value is kept only when one was set, so TearDown can unset the variable instead of
    // leaving it set to an empty value.
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
    ::setenv("TMPDIR", scratch_->tmp().c_str(), 1);
}

void ConversionTest::TearDown() {
    // Every outcome a test held is gone by now, so whatever is left was leaked.
    EXPECT_TRUE(leftovers().empty()) << "temporary files left behind";
    if (saved_tmpdir_) {
        ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    scratch_.reset();
}

std::filesystem::path ConversionTest::write_input(Bytes archive, const std::string& name) {
    const std::filesystem::path path = scratch_->work() / name;
    write_file(path, archive);
    return path;
}

Result<ConversionOutcome> ConversionTest::convert(Bytes archive, const Rules& rules, const EngineHooks& hooks,
                                                  std::optional<std::uint64_t> workers, Progress* progress) {
    Progress local;
    // Without a caller's Progress, a local one is used that lasts only for this call.
    return convert_archive(write_input(archive), rules, progress ? *progress : local, workers, hooks);
}

ByteVec ConversionTest::output_bytes(const ConversionOutcome& outcome) {
    // An outcome with nothing prepared, or a file that cannot be read, gives empty bytes.
    if (!outcome.prepared) return {};
    auto bytes = read_whole_file(outcome.prepared->file.path());
    return bytes ? ByteVec(bytes->begin(), bytes->end()) : ByteVec{};
}

}  // namespace vantrell::test
