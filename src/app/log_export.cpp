/*
 * Starts a log export from the window. It copies the report, asks for a new file name in a save
 * dialog, then hands the copy to a background job whose one message comes back through a fresh
 * channel kept in worker_rx. A dialog that cannot open sets the error text, and a cancelled dialog
 * changes nothing.
 */
#include <string>
#include <utility>

#include "app/app.hpp"
#include "app/dialogs.hpp"
#include "app/jobs.hpp"
#include "base/format.hpp"

namespace vantrell {

void App::start_log_export(const std::shared_ptr<WindowContext>& ctx, bool json) {
    if (!report) return;
    // The export writes this copy, so whatever happens to the window's report meanwhile does not
    // reach the file.
    Report copy = report->clone();
    const std::string_view extension = json ? "json" : "txt";
    DialogChoice choice = choose_file_to_save("Export conversion log to a new file",
                                              FileFilter{"Conversion log", extension},
                                              format("vantrell-log.{}", extension));
    if (!choice) {
        error = choice.error().text();
        return;
    }
    if (!*choice) return;

    // Keeping the receiver makes busy() true, which holds the other actions off until the job's
    // message is applied.
    auto [sender, receiver] = make_channel<WorkerMessage>();
    worker_rx.emplace(std::move(receiver));
    progress->set_stage("Exporting conversion log", 0);
    error.reset();
    start_log_export_job(LogExportJob{std::move(copy), std::move(**choice), json, std::move(sender), ctx});
}

}  // namespace vantrell
