// Shared set-up of the AI tests: the runtime library, generated models and
// small images.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kavo::test {

// Points ORT_DYLIB_PATH at the build tree's runtime library when unset.
void use_build_onnxruntime();

// Directory of the generated models (made once per test binary):
// vision_{f32,f16,nopooler,empty}.onnx, text_{2in,1in,3in,empty}.onnx,
// tokenizer.json.
const std::filesystem::path& generated_models();

// A model directory under `dir` holding the engine's three file names, taken
// from the generated variants.
std::filesystem::path model_dir(const std::filesystem::path& dir, const std::string& vision,
                                const std::string& text, bool with_tokenizer = true);

// Writes an 8-bit RGB(A) PNG through libvips.
void write_png(const std::filesystem::path& path, int w, int h, int bands,
               const std::vector<std::uint8_t>& pixels);
// Solid colour, RGB.
void write_solid_png(const std::filesystem::path& path, int w, int h, std::uint8_t r,
                     std::uint8_t g, std::uint8_t b);

}  // namespace kavo::test
