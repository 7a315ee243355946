// The ONNX Runtime library, loaded at run time from ORT_DYLIB_PATH and
// entered through OrtGetApiBase; the official C++ API runs on top of it.
#pragma once

#include <onnxruntime_cxx_api.h>

namespace kavo::ai {

// Loads the library once per process, initialises the C++ API and returns
// the process-wide environment. Throws std::runtime_error when the library
// cannot be loaded or entered; the engine load task reports that as a panic.
// Any thread: calls are serialised, and later ones return the same
// environment.
Ort::Env& ort_env();

}  // namespace kavo::ai
