// The embedding engine: ONNX Runtime sessions of the vision and text
// encoders and the tokenizer; unit-length embeddings of images and texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ai/ort.h"
#include "base/error.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "media/image_input.h"

namespace kavo::ai {

namespace tokenizer {
class Tokenizer;
}  // namespace tokenizer

constexpr const char* kVisionModelFile = "vision_model_fp16.onnx";
constexpr const char* kTextModelFile = "text_model_fp16.onnx";
constexpr const char* kTokenizerFile = "tokenizer.json";
constexpr std::size_t kMaxTextTokens = 64;

enum class Provider { CoreML, Cpu };

// One session output, by its declared name.
struct NamedOutput {
  std::string name;
  Ort::Value value;
};

struct Pooled {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// How a session's intra-op threads take the CPU.
struct SessionThreads {
  int intra_op = 0;  // 0: one per core
  // Between the parallel sections of a run the threads busy-wait for work.
  // Off, they sleep: a busy desktop then loses no core to waiting, and the
  // photo decodes running beside the vision encoder get the cores it leaves.
  bool spinning = false;
  // A parallel section's work goes out in ever smaller blocks rather than one
  // share per thread, so that a thread that lost its core to another program
  // or a decode does not hold the whole section up.
  bool dynamic_blocks = false;
};
// The cores split between the AI queue's photo decodes and the vision
// encoder: a quarter of them (at least one) decode the next photos, the rest
// run the encoder, so neither waits for the other's time slices; no spinning
// there, and dynamic blocks. The text encoder runs one short query at a time on every core,
// which spinning makes faster; it stops spinning when the run ends.
std::size_t decode_cores();
SessionThreads vision_threads();  // one thread per core not in decode_cores()
SessionThreads text_threads();

// Builds a session with the providers in order; one the runtime cannot
// register is skipped. The graph is optimised at the full level when the
// list holds only the CPU provider, else at the basic level. A run uses
// `threads` intra-op threads and one inter-op thread.
Result<Ort::Session, AppError> build_session(const std::filesystem::path& model,
                                             const std::vector<Provider>& providers,
                                             SessionThreads threads = vision_threads());

// The first output whose lower-cased name contains "pooler", else the first
// output; read as f32 or, failing that, as f16 widened to f32.
Result<Pooled, AppError> extract_pooled(std::vector<NamedOutput>& outputs);

// Scales to unit L2 norm in place; norms up to 1e-8 leave the values alone.
void normalize(std::span<float> v);

class AIEngine {
 public:
  // (engine, backend label). The label names the requested provider.
  // `vision` sets the vision session's threads (benchmarks compare others).
  static Result<std::pair<std::shared_ptr<AIEngine>, std::string>, AppError> load(
      const std::filesystem::path& model_dir, const std::string& provider,
      SessionThreads vision = vision_threads());

  // embed_image(path) is prepare_image(path) followed by embed_input.
  Result<std::vector<float>, AppError> embed_image(const std::string& path) const;
  // Decodes and scales the photo at `path` as embed_image does, with its
  // error text ("open {path}: {reason}"). Touches no engine: any thread may
  // call it at any time, without the engine slot's lock.
  static Result<media::ImageInput, AppError> prepare_image(const std::string& path);
  // Runs the vision encoder on an input made by prepare_image.
  Result<std::vector<float>, AppError> embed_input(const media::ImageInput& input) const;
  Result<std::vector<float>, AppError> embed_text(const std::string& text) const;

  ~AIEngine();

 private:
  struct Locked {
    mutable base::Mutex lock;
    Ort::Session session GUARDED_BY(lock){nullptr};
    std::vector<std::string> input_names;
  };
  AIEngine(Ort::Session vision, Ort::Session text, std::unique_ptr<tokenizer::Tokenizer> tok);

  std::unique_ptr<Locked> vision_session_;
  std::unique_ptr<Locked> text_session_;
  std::unique_ptr<tokenizer::Tokenizer> tokenizer_;
};

}  // namespace kavo::ai
