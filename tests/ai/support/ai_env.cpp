/*
 * Prepares what the AI tests need on disk: the runtime library's path, generated models and small
 * PNGs. A script makes the models once per process, and model_dir() copies chosen variants under
 * the file names the engine loads. Failures throw, so a broken set-up stops the test early.
 */
#include "ai/support/ai_env.h"

#include <vips/vips.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace kavo::test {
namespace fs = std::filesystem;

void use_build_onnxruntime() {
  if (std::getenv("ORT_DYLIB_PATH")) return;
  // Test binaries sit in the build directory, beside the library.
  const char* b = std::getenv("KAVO_BUILD_DIR");
  // Without KAVO_BUILD_DIR, the directory of the running binary is used, found through Linux's
  // /proc/self/exe.
  fs::path dir = b ? fs::path(b) : fs::read_symlink("/proc/self/exe").parent_path();
  fs::path lib = dir / "libonnxruntime.so.1";
  ::setenv("ORT_DYLIB_PATH", lib.c_str(), 1);
}

const fs::path& generated_models() {
  static fs::path dir;
  static std::once_flag once;
  // If generation throws, the once_flag stays unset and the next call tries again.
  std::call_once(once, [] {
    fs::path script = fs::path(__FILE__).parent_path() / "make_models.py";
    // The process id keeps test binaries that run side by side out of each other's directory.
    dir = fs::temp_directory_path() / ("kavo-ai-models-" + std::to_string(::getpid()));
    const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + dir.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("model generation failed: " + cmd);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(dir, ec);
    });
  });
  return dir;
}

fs::path model_dir(const fs::path& dir, const std::string& vision, const std::string& text,
                   bool with_tokenizer) {
  const fs::path& g = generated_models();
  fs::create_directories(dir);
  // The target name is fixed whatever the variant: "vision_f32" also lands in
  // vision_model_fp16.onnx.
  fs::copy_file(g / (vision + ".onnx"), dir / "vision_model_fp16.onnx",
                fs::copy_options::overwrite_existing);
  fs::copy_file(g / (text + ".onnx"), dir / "text_model_fp16.onnx",
                fs::copy_options::overwrite_existing);
  if (with_tokenizer)
    fs::copy_file(g / "tokenizer.json", dir / "tokenizer.json", fs::copy_options::overwrite_existing);
  return dir;
}

// `px` must hold w * h * bands bytes, row by row without padding.
void write_png(const fs::path& path, int w, int h, int bands, const std::vector<std::uint8_t>& px) {
  static std::once_flag once;
  std::call_once(once, [] { VIPS_INIT("kavo-test"); });
  VipsImage* im = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, bands,
                                                  VIPS_FORMAT_UCHAR);
  if (!im || vips_pngsave(im, path.c_str(), nullptr) != 0)
    throw std::runtime_error(std::string("pngsave: ") + vips_error_buffer());
  g_object_unref(im);
}

void write_solid_png(const fs::path& path, int w, int h, std::uint8_t r, std::uint8_t g,
                     std::uint8_t b) {
  // Widened before multiplying, so the product is not computed in int. A 30 x 20 image takes 1800
  // bytes.
  std::vector<std::uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < px.size(); i += 3) {
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
  }
  write_png(path, w, h, 3, px);
}

}  // namespace kavo::test
