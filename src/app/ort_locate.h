// Pins ORT_DYLIB_PATH to the ONNX Runtime library shipped with the program.
#pragma once

#include <filesystem>
#include <optional>

namespace kavo::app {

constexpr const char* kOrtLibraryName = "libonnxruntime.so.1";

// When ORT_DYLIB_PATH is unset, sets it to the first existing candidate:
// <exe dir>/libonnxruntime.so.1 (the build tree), then
// <exe dir>/../lib/kavo/libonnxruntime.so.1 (not normalised; the installed
// program's private directory, also its run path, so that a packaged ONNX
// Runtime of another version in the public library directory never
// stands in). Logs the choice (Info) or that neither exists (Warn).
// A set variable, even empty, is left alone. `exe` defaults to the running
// executable; with no executable path or no parent nothing happens. Called
// once on the main thread at start, before any thread reads the environment.
void locate_onnxruntime(std::optional<std::filesystem::path> exe = std::nullopt);

}  // namespace kavo::app
