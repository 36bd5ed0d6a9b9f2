#include "app/jobs.hpp"

#include <optional>
#include <string>
#include <utility>

#include "engine/log.hpp"
#include "engine/new_file.hpp"
#include "engine/pipeline.hpp"
#include "engine/pool.hpp"

namespace vantrell {

namespace {

// Hands the message to the window. When the window has gone, the message comes back and is
// released right here, on the job's thread: a verified outcome's temporary archive goes with it.
void deliver(Sender<WorkerMessage>& sender, WindowContext& ctx, WorkerMessage message) {
    if (std::optional<WorkerMessage> refused = sender.send(std::move(message))) {
        drop_worker_message(std::move(*refused));
    }
    ctx.request_repaint();
}

// A path on success, the error's full text otherwise.
std::variant<std::filesystem::path, std::string> path_or_error(const Status& status,
                                                              std::filesystem::path& destination) {
    if (!status) return status.error().text();
    return std::move(destination);
}

}  // namespace

void finish_guarded_job(Sender<WorkerMessage>& sender, WindowContext& ctx,
                        const std::function<WorkerMessage()>& body) {
    std::optional<WorkerMessage> message;
    try {
        message.emplace(body());
    } catch (...) {
    }
    if (message) {
        deliver(sender, ctx, std::move(*message));
        return;
    }
    { Sender<WorkerMessage> closed = std::move(sender); }
    ctx.request_repaint();
}

void run_conversion_job(ConversionJob job) {
    WorkerMessage::Conversion conversion;
    try {
        // No worker count: the engine settles it from the archive and the machine.
        Result<ConversionOutcome> result =
            convert_archive(job.input_path, std::move(job.rules), *job.progress, std::nullopt, job.hooks);
        if (result) {
            conversion.result = std::make_unique<ConversionOutcome>(std::move(*result));
        } else if (is_worker_stop(result.error())) {
            // An exception on one of the engine's workers is the same unexpected stop as one
            // on this thread; its own text ("std::bad_alloc") tells the user nothing.
            conversion.result = std::string(kConversionWorkerStopped);
        } else {
            conversion.result = result.error().text();
        }
    } catch (...) {
        // Whatever the engine held, its temporary archive included, was released on the way out.
        conversion.result = std::string(kConversionWorkerStopped);
    }
    deliver(job.sender, *job.ctx, WorkerMessage{std::move(conversion)});
}

void run_save_job(SaveJob job) {
    finish_guarded_job(job.sender, *job.ctx, [&] {
        Status saved = save_output(*job.prepared, job.destination);
        return WorkerMessage{WorkerMessage::Save{path_or_error(saved, job.destination)}};
    });
}

void run_log_export_job(LogExportJob job) {
    finish_guarded_job(job.sender, *job.ctx, [&] {
        Status written = write_log(job.report, job.destination, job.json ? LogFormat::json : LogFormat::text);
        return WorkerMessage{WorkerMessage::LogExport{path_or_error(written, job.destination)}};
    });
}

void start_conversion_job(ConversionJob job) {
    start_detached_job([job = std::move(job)]() mutable { run_conversion_job(std::move(job)); });
}

void start_save_job(SaveJob job) {
    start_detached_job([job = std::move(job)]() mutable { run_save_job(std::move(job)); });
}

void start_log_export_job(LogExportJob job) {
    start_detached_job([job = std::move(job)]() mutable { run_log_export_job(std::move(job)); });
}

}  // namespace vantrell
