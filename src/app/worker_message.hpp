#pragma once

// The one message a background job sends when it is done.

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "engine/report.hpp"

namespace vantrell {

struct WorkerMessage {
    // Conversion: the outcome (held on the heap) or the error's full text.
    struct Conversion {
        std::variant<std::unique_ptr<ConversionOutcome>, std::string> result;
    };
    // Save: the path the result was saved to, or the error's full text.
    struct Save {
        std::variant<std::filesystem::path, std::string> result;
    };
    // LogExport: the path the log was written to, or the error's full text.
    struct LogExport {
        std::variant<std::filesystem::path, std::string> result;
    };

    std::variant<Conversion, Save, LogExport> kind;
};

// A message that was never received is simply destroyed: the outcome's report, then its
// prepared output (whose temporary archive goes with the last reference).
inline void drop_worker_message(WorkerMessage message) { (void)message; }

}  // namespace vantrell
