#pragma once

// The three background jobs. Each runs on a detached thread of its own, sends exactly one
// message and then asks the window to repaint.

#include <filesystem>
#include <functional>
#include <memory>

#include "app/channel.hpp"
#include "app/window_context.hpp"
#include "app/worker_message.hpp"
#include "engine/hooks.hpp"
#include "engine/progress.hpp"
#include "engine/report.hpp"
#include "rules/rules.hpp"

namespace vantrell {

inline constexpr std::string_view kConversionWorkerStopped =
    "The conversion worker stopped unexpectedly. No output was saved.";

struct ConversionJob {
    std::filesystem::path input_path;
    Rules rules;
    std::shared_ptr<Progress> progress;
    Sender<WorkerMessage> sender;
    std::shared_ptr<WindowContext> ctx;
    EngineHooks hooks;  // empty in the program; tests use it to reach inside the conversion
};

struct SaveJob {
    std::shared_ptr<PreparedOutput> prepared;
    std::filesystem::path destination;
    Sender<WorkerMessage> sender;
    std::shared_ptr<WindowContext> ctx;
};

struct LogExportJob {
    Report report;
    std::filesystem::path destination;
    bool json = true;
    Sender<WorkerMessage> sender;
    std::shared_ptr<WindowContext> ctx;
};

void run_conversion_job(ConversionJob job);
// The end of a save or export job: sends what `body` returns and asks for a repaint. A body
// that throws ends the job without a message, so the channel closes and the window reports
// the stopped worker; an exception leaving the thread would end the whole process instead.
void finish_guarded_job(Sender<WorkerMessage>& sender, WindowContext& ctx,
                        const std::function<WorkerMessage()>& body);
void run_save_job(SaveJob job);
void run_log_export_job(LogExportJob job);

// Start each job on a new detached thread through start_detached_job.
void start_conversion_job(ConversionJob job);
void start_save_job(SaveJob job);
void start_log_export_job(LogExportJob job);

// Runs `body` on a new detached thread that the job tracker counts. Closing the window during
// a conversion sets its cancel flag and then waits here for every job thread to end, so the
// process never exits under a running conversion (leaving its temporary archive behind) or in
// the middle of a save.
void start_detached_job(std::move_only_function<void()> body);
void wait_for_running_jobs();

}  // namespace vantrell
