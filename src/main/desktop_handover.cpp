/*
 * Replaces this process with the desktop program found in the running executable's directory.
 * Failures are reported under one shared context text.
 */
#include "main/desktop_handover.hpp"

#include <filesystem>
#include <string>

#include "platform/process.hpp"

namespace vantrell {

namespace {

constexpr const char* kCannotStart = "Cannot start the desktop window";

}  // namespace

Status hand_over_to_desktop() {
    VT_TRY(const std::filesystem::path self, with_context(running_program_path(), kCannotStart));
    const std::filesystem::path desktop = self.parent_path() / kDesktopProgram;
    Status started = replace_process_with(desktop);
    // Reached only after a failed replacement; the error names the path that was tried.
    return fail(Error::caused_by(kCannotStart, Error(desktop.string() + ": " + started.error().text())));
}

}  // namespace vantrell
