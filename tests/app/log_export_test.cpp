// The export action before its job: nothing without a report, and a dialog that cannot open
// (no display for GTK) says so on the error line instead of doing nothing.

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app.hpp"
#include "app/dialogs.hpp"

namespace vantrell {
namespace {

class NoWindow : public WindowContext {
public:
    void request_repaint() override {}
    void request_repaint_after(int) override {}
    [[nodiscard]] std::vector<std::optional<std::filesystem::path>> dropped_files() const override { return {}; }
};

class LogExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTK finds no display, so it cannot start.
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
    }
    std::shared_ptr<WindowContext> ctx = std::make_shared<NoWindow>();
};

TEST_F(LogExportTest, WithoutAReportNothingHappens) {
    App app;
    app.start_log_export(ctx, true);
    EXPECT_FALSE(app.busy());
    EXPECT_FALSE(app.error);
    EXPECT_EQ(app.status, kStatusStart);
}

TEST_F(LogExportTest, ADialogThatCannotOpenShowsTheErrorAndStartsNothing) {
    App app;
    app.report.emplace();
    app.status = "Verified";
    app.start_log_export(ctx, false);
    EXPECT_FALSE(app.busy());
    EXPECT_EQ(app.error, kDialogUnavailable);
    EXPECT_EQ(app.status, "Verified");
    EXPECT_EQ(app.progress->stage(), "");

    EXPECT_FALSE(choose_file_to_open(kArchiveFilter));
}

}  // namespace
}  // namespace vantrell
