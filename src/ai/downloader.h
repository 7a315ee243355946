// The model files: size and SHA-256 checks against the model table, download
// from the first base that delivers a file intact, resume by Range, and the
// "model-download" events. The model initialisation task calls the
// downloads; they block for as long as a transfer takes, so never on the
// main thread. The source is process-wide behind a lock: any thread may set
// or read it. `app` (may be null) is used only during each call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai/model_status.h"
#include "base/error.h"
#include "base/result.h"

namespace kavo::base {
class EventSink;
}  // namespace kavo::base

namespace kavo::ai {

struct ModelSpec {
  std::string name;    // file name inside the model directory
  std::string url;     // the first base followed by the file's path
  std::string sha256;  // 64 hexadecimal digits
  std::uint64_t size = 0;
};

// Where the model files come from. The product uses product_source(); the
// test host swaps in generated models on a loopback server.
struct ModelSource {
  std::vector<ModelSpec> files;
  std::vector<std::string> bases;  // tried in order; files[i].url starts with bases[0]
  // Extra CA bundle trusted besides the system's (tests only; empty in the
  // product). Peer and host verification stay on either way.
  std::string extra_ca_file;
  std::chrono::milliseconds retry_wait{1000};  // after a send that got no response
  std::chrono::seconds connect_timeout{20};
  // A transfer slower than this many bytes per second for low_speed_time
  // leaves the base; the next one resumes from the part file.
  long low_speed_limit = 1024;
  std::chrono::seconds low_speed_time{30};
};

const ModelSource& product_source();
// The source of every later initialisation (the product's until changed).
void set_model_source(ModelSource source);
ModelSource model_source();

// Checks every file, downloads what is missing or damaged, checks again.
// Result: the backend label "cpu".
Result<std::string, AppError> ensure_models(base::EventSink* app, const std::filesystem::path& dir);
Result<std::string, AppError> ensure_models(base::EventSink* app, const std::filesystem::path& dir,
                                            const ModelSource& source);

// The model initialisation's first half: ensure_models, unless `downloading`
// (the application's flag, ModelStatusSlot::downloading) shows another
// initialisation at work; then it only looks at what that one left. Result:
// the label, or the error's display text.
Result<std::string> init_models_async(base::EventSink* app, const std::filesystem::path& dir,
                                      std::atomic<bool>& downloading);
// Its second half, for a caller that swapped `downloading` from false to
// true itself: ensure_models, then `downloading` false again.
Result<std::string> init_models_claimed(base::EventSink* app, const std::filesystem::path& dir,
                                        std::atomic<bool>& downloading);

// nullopt when the file is valid, else the reason ("missing", "size mismatch:
// expected {}, got {}", "expected {}, got {}" or the read error).
std::optional<std::string> verify_file(const std::filesystem::path& dir, const ModelSpec& spec);

// Available bytes on the file system that holds `path` (statvfs of the path
// itself); 0 when it cannot be asked.
std::uint64_t free_space(const std::filesystem::path& path);

void emit_download_event(base::EventSink* app, const std::string& status, const std::string& file_name,
                const std::string& message, const std::optional<std::string>& mismatch,
                const std::string& mirror, float progress);
void emit_model_status(base::EventSink* app, const ModelStatus& status);

}  // namespace kavo::ai
