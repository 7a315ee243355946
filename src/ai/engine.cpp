/*
 * Turns a photo or a text into a unit-length vector by running it through an ONNX Runtime session.
 * Loading builds the vision and text sessions, each with a second attempt on the CPU provider,
 * then parses the tokenizer; if any of the three fails there is no engine. An embedding call wraps
 * its input as tensors, takes the lock of the session it needs, runs it, then picks one output,
 * widens it to float, cuts it to one vector and normalises it. Each session has its own lock, so a
 * photo run and a text run can overlap while two runs on one session take turns.
 */
#include "ai/engine.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "media/image_input.h"
#include "ai/tokenizer/tokenizer.h"
#include "base/unicode_text.h"
#include "base/log.h"
#include "runtime/runtime.h"

namespace kavo::ai {
namespace {

constexpr const char* kTarget = "kavo::ai::engine";

// Used for error text only; a type without a case here reads "other".
const char* element_type_name(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
    default: return "other";
  }
}

// The names come in the model's declared order, which run_all relies on to pair them with tensors
// by index. Each allocated name is freed at the end of its statement, so it is copied into a
// string first.
std::vector<std::string> input_names(const Ort::Session& s) {
  Ort::AllocatorWithDefaultOptions alloc;
  std::vector<std::string> names;
  const size_t n = s.GetInputCount();
  for (size_t i = 0; i < n; ++i) names.emplace_back(s.GetInputNameAllocated(i, alloc).get());
  return names;
}

std::vector<std::string> output_names(const Ort::Session& s) {
  Ort::AllocatorWithDefaultOptions alloc;
  std::vector<std::string> names;
  const size_t n = s.GetOutputCount();
  for (size_t i = 0; i < n; ++i) names.emplace_back(s.GetOutputNameAllocated(i, alloc).get());
  return names;
}

// Runs with the given inputs and collects every declared output by name.
std::vector<NamedOutput> run_all(Ort::Session& s, const std::vector<std::string>& in_names,
                                 std::vector<Ort::Value>& inputs) {
  // The pointer arrays below borrow from `outs` and `in_names`, so both must stay unchanged until
  // Run returns.
  const std::vector<std::string> outs = output_names(s);
  std::vector<const char*> in_c, out_c;
  // Bounded by the tensors, not the names: a model that declares three inputs but is given two
  // tensors runs with the first two names. `in_names` must be at least as long as `inputs`.
  for (size_t i = 0; i < inputs.size(); ++i) in_c.push_back(in_names[i].c_str());
  for (const auto& o : outs) out_c.push_back(o.c_str());
  // Run returns its values in the order of the requested names, so values[i] belongs to outs[i].
  std::vector<Ort::Value> values = s.Run(Ort::RunOptions{nullptr}, in_c.data(), inputs.data(),
                                         inputs.size(), out_c.data(), out_c.size());
  std::vector<NamedOutput> named;
  for (size_t i = 0; i < values.size(); ++i) named.push_back({outs[i], std::move(values[i])});
  return named;
}

// The first min(values, last axis) values; none when the shape has no axes.
std::vector<float> leading_vector(Pooled p) {
  // For shape {1, 50, 768} the 38400 values are cut to the first 768, the vector at the first
  // position; for {1, 768} all of them stay.
  if (p.shape.empty()) return {};
  // A negative axis becomes 0 here, since as size_t it would turn into a huge length. The min
  // below means the resize can only shrink, never pad with zeros.
  const auto last = static_cast<size_t>(std::max<std::int64_t>(p.shape.back(), 0));
  p.values.resize(std::min(p.values.size(), last));
  return std::move(p.values);
}

Result<std::string> read_text_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Err(std::string(std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only a read error counts. An empty file sets the fail bit on `ss`, not the bad bit on `in`,
  // and comes back as an empty string.
  if (in.bad()) return Err(std::string(std::strerror(errno)));
  return ss.str();
}

}  // namespace

// Integer division, with a floor of one: 8 workers give 2, and 3 workers give 1.
std::size_t decode_cores() { return std::max<std::size_t>(1, runtime::worker_count() / 4); }

SessionThreads vision_threads() {
  const std::size_t cores = runtime::worker_count();
  // With 8 workers, 2 decode and 6 run the encoder. With a single worker the difference would be
  // 0, which build_session reads as one thread per core, so 1 is given instead.
  return {static_cast<int>(cores > decode_cores() ? cores - decode_cores() : 1), false, true};
}
SessionThreads text_threads() { return {0, true, false}; }

Result<Ort::Session, AppError> build_session(const std::filesystem::path& model,
                                             const std::vector<Provider>& providers, SessionThreads threads) {
  // Outside the try block, so its exception passes to the caller instead of becoming an AppError.
  Ort::Env& env = ai::ort_env();  // throws when the runtime library is unusable
  try {
    Ort::SessionOptions opts;
    // On the CPU provider alone the full level runs the fp16 vision model
    // about a third faster than the basic one (it folds away the casts the
    // runtime inserts around float-only kernels), with the same embeddings
    // to a cosine above 0.9999. Other providers keep the basic level.
    const bool cpu_only = std::all_of(providers.begin(), providers.end(),
                                      [](Provider p) { return p == Provider::Cpu; });
    // An empty provider list counts as CPU only, because all_of is true for it.
    opts.SetGraphOptimizationLevel(cpu_only ? GraphOptimizationLevel::ORT_ENABLE_ALL
                                            : GraphOptimizationLevel::ORT_ENABLE_BASIC);
    // One run at a time uses every core; left at the runtime's default the
    // vision model ran several times slower.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // hardware_concurrency may report 0 when the count is unknown; the floor of 1 above keeps that
    // from reaching the runtime, where 0 means its own default.
    opts.SetIntraOpNumThreads(threads.intra_op > 0 ? threads.intra_op : cores);
    opts.SetInterOpNumThreads(1);
    // Spinning, the runtime's default, kept eight threads busy-waiting
    // between and after runs: three times the CPU per photo on a busy
    // machine, and half the throughput.
    opts.AddConfigEntry("session.intra_op.allow_spinning", threads.spinning ? "1" : "0");
    if (threads.spinning) opts.AddConfigEntry("session.force_spinning_stop", "1");
    // Blocks start at a quarter of a thread's share. On a loaded machine the
    // split vision encoder ran 1.27 times faster alone, and beside two endless
    // photo decodes as fast but steadier (slowest round 2.05 against 1.34
    // runs/s); the embeddings stay bit for bit the same.
    if (threads.dynamic_blocks) opts.AddConfigEntry("session.dynamic_block_base", "4");
    // The inner try covers one provider at a time, so a failed registration only skips that one.
    // The graph level was already chosen from the requested list: a CoreML request that fails to
    // register runs on the CPU at the basic level.
    for (Provider p : providers) {
      try {
        // The CPU provider is always registered last by the runtime itself.
        if (p == Provider::CoreML) {
          opts.AppendExecutionProvider("CoreML", std::unordered_map<std::string, std::string>{});
        }
      } catch (const Ort::Exception&) {
        // Optional provider: the session is built without it.
      }
    }
    return Ort::Session(env, model.c_str(), opts);
  } catch (const Ort::Exception& e) {
    return Err(AppError::Ai(e.what()));
  }
}

Result<Pooled, AppError> extract_pooled(std::vector<NamedOutput>& outputs) {
  if (outputs.empty()) return Err(AppError::Ai("model produced no outputs"));
  // The first output is the default, and the first name that matches replaces it: of
  // "last_hidden_state" and "pooler_output" the second is chosen.
  NamedOutput* chosen = &outputs.front();
  for (auto& o : outputs) {
    if (base::lower_full(o.name).find("pooler") != std::string::npos) {
      chosen = &o;
      break;
    }
  }
  Ort::Value& v = chosen->value;
  if (!v.IsTensor()) {
    return Err(AppError::Ai("unsupported output dtype: output " + chosen->name +
                            " is not a tensor"));
  }
  auto info = v.GetTensorTypeAndShapeInfo();
  // The values are copied out of the tensor, so the result stays valid after `outputs` is gone.
  Pooled out;
  out.shape = info.GetShape();
  const size_t n = info.GetElementCount();
  const auto type = info.GetElementType();
  if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    // An empty tensor is not asked for its data; assigning from a null range of length 0 leaves
    // `values` empty.
    const float* p = n ? v.GetTensorData<float>() : nullptr;
    out.values.assign(p, p + n);
  } else if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16) {
    // Raw binary16 bits, widened here.
    const auto* p = n ? v.GetTensorData<Ort::Float16_t>() : nullptr;
    out.values.resize(n);
    for (size_t i = 0; i < n; ++i) out.values[i] = p[i].ToFloat();
  } else {
    // The message names float16 because that is the last type tried.
    return Err(AppError::Ai(std::string("unsupported output dtype: cannot read a tensor of ") +
                            element_type_name(type) + " as float16"));
  }
  return out;
}

void normalize(std::span<float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  const float norm = std::sqrt(sum);
  // (3, 4) has norm 5 and becomes (0.6, 0.8). The threshold avoids dividing by zero or nearly so,
  // and a NaN norm fails the comparison too, which leaves the values as they were.
  if (norm > 1e-8f) {
    for (float& x : v) x /= norm;
  }
}

// Locked contains a mutex and cannot be moved, so each one is made on the heap with a null session
// that is then filled. No lock is taken because no other thread can know the object yet. The input
// names are read once here and stay fixed.
AIEngine::AIEngine(Ort::Session vision, Ort::Session text, std::unique_ptr<tokenizer::Tokenizer> tok)
    : vision_session_(std::make_unique<Locked>()),
      text_session_(std::make_unique<Locked>()),
      tokenizer_(std::move(tok)) {
  vision_session_->session = std::move(vision);
  vision_session_->input_names = input_names(vision_session_->session);
  text_session_->session = std::move(text);
  text_session_->input_names = input_names(text_session_->session);
}

// Defined here, where Tokenizer is a complete type, as its unique_ptr needs for deletion; the
// header only declares it.
AIEngine::~AIEngine() = default;

Result<std::pair<std::shared_ptr<AIEngine>, std::string>, AppError> AIEngine::load(
    const std::filesystem::path& model_dir, const std::string& provider, SessionThreads vision_settings) {
  std::vector<Provider> primary;
  std::string label;
  if (provider == "coreml") {
    primary = {Provider::CoreML};
    label = "coreml";
  } else if (provider == "gpu") {
    // The same provider as "coreml"; only the returned label differs.
    primary = {Provider::CoreML};
    label = "gpu";
  } else if (provider == "cpu") {
    primary = {Provider::Cpu};
    label = "cpu";
  } else {
    // Reached by every other string, the empty one included.
    base::log_info(kTarget, "auto backend on Linux -> cpu (fp16 models; CoreML via explicit gpu/coreml)");
    primary = {Provider::Cpu};
    label = "cpu";
  }
  const std::vector<Provider> fallback = {Provider::Cpu};

  // Builds one session, first with the requested provider and then on the CPU. The first error is
  // only logged; the second is returned, prefixed with `what`. The two sessions fall back
  // independently, and the label does not change when they do.
  auto session = [&](const char* file, const char* what,
                     SessionThreads threads) -> Result<Ort::Session, AppError> {
    auto s = build_session(model_dir / file, primary, threads);
    if (s) return s;
    base::log_warn(kTarget, "{} session build failed ({}) — falling back to CPU", what,
              s.error().to_string());
    auto again = build_session(model_dir / file, fallback, threads);
    if (again) return again;
    return Err(AppError::Ai(std::string(what) + ": " + again.error().to_string()));
  };
  // Only the vision session takes the caller's thread settings. Either line returns from load at
  // once on an error, so the tokenizer is not read unless both sessions exist.
  KAVO_TRY_ASSIGN(Ort::Session vision, session(kVisionModelFile, "vision", vision_settings));
  KAVO_TRY_ASSIGN(Ort::Session text, session(kTextModelFile, "text", text_threads()));

  auto json = read_text_file(model_dir / kTokenizerFile);
  if (!json) return Err(AppError::Ai("tokenizer: " + json.error()));
  auto parsed = tokenizer::Tokenizer::from_json_text(*json);
  if (!parsed) return Err(AppError::Ai("tokenizer: " + parsed.error()));
  auto tok = std::make_unique<tokenizer::Tokenizer>(std::move(*parsed));

  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<AIEngine> engine(
      new AIEngine(std::move(vision), std::move(text), std::move(tok)));
  return std::make_pair(std::move(engine), label);
}

Result<media::ImageInput, AppError> AIEngine::prepare_image(const std::string& path) {
  auto pixels = media::image_tensor(path);
  if (!pixels) return Err(AppError::Ai("open " + path + ": " + pixels.error()));
  return media::ImageInput{std::move(*pixels)};
}

Result<std::vector<float>, AppError> AIEngine::embed_image(const std::string& path) const {
  KAVO_TRY_ASSIGN(auto input, prepare_image(path));
  return embed_input(input);
}

Result<std::vector<float>, AppError> AIEngine::embed_input(const media::ImageInput& input) const {
  try {
    // A batch of one image with three channels, channels before rows and columns.
    const std::int64_t shape[4] = {1, 3, media::kImageSide, media::kImageSide};
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> inputs;
    // The runtime only reads an input tensor.
    float* data = const_cast<float*>(input.tensor.data());
    // The tensor borrows the pixels without copying them, so `input` must stay alive and unchanged
    // until the run ends. A buffer shorter than the shape needs makes this throw, which the outer
    // catch turns into an error.
    inputs.push_back(Ort::Value::CreateTensor<float>(mem, data, input.tensor.size(), shape, 4));

    // Held until the function returns, so the outputs are also read and copied under it. Decoding
    // comes earlier, in prepare_image, and does not hold up other runs.
    base::MutexLock g(vision_session_->lock);
    if (vision_session_->input_names.empty())
      return Err(AppError::Ai("vision model has no inputs"));
    std::vector<NamedOutput> outputs;
    // Caught separately so that a failed run carries the "vision run: " prefix; exceptions from
    // the other steps reach the outer catch without one.
    try {
      outputs = run_all(vision_session_->session, vision_session_->input_names, inputs);
    } catch (const Ort::Exception& e) {
      return Err(AppError::Ai(std::string("vision run: ") + e.what()));
    }
    KAVO_TRY_ASSIGN(auto pooled, extract_pooled(outputs));
    std::vector<float> v = leading_vector(std::move(pooled));
    normalize(v);
    return v;
  } catch (const Ort::Exception& e) {
    return Err(AppError::Ai(e.what()));
  }
}

Result<std::vector<float>, AppError> AIEngine::embed_text(const std::string& text) const {
  auto encoded = tokenizer_->encode(text, true);
  if (!encoded) return Err(AppError::Ai("tokenize: " + encoded.error()));
  const std::vector<std::uint32_t>* ids32 = &encoded->ids;
  // Longer texts are cut: of 100 tokens the first 64 are used and the rest ignored. Shorter ones
  // are not padded, so the tensor's length varies with the text.
  const size_t n = std::min(ids32->size(), kMaxTextTokens);
  if (n == 0) return Err(AppError::Ai("empty token sequence"));
  // The tokenizer's 32-bit ids are widened to the 64-bit elements of the input tensor. The mask is
  // all ones because there is no padding to hide. Both tensors borrow these vectors, which must
  // therefore outlive the run.
  std::vector<std::int64_t> ids(ids32->begin(), ids32->begin() + n);
  std::vector<std::int64_t> mask(n, 1);
  try {
    const std::int64_t shape[2] = {1, static_cast<std::int64_t>(n)};
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> inputs;
    inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(mem, ids.data(), n, shape, 2));
    Ort::Value mask_value = Ort::Value::CreateTensor<std::int64_t>(mem, mask.data(), n, shape, 2);

    base::MutexLock g(text_session_->lock);
    const auto& names = text_session_->input_names;
    if (names.empty()) return Err(AppError::Ai("text model has no inputs"));
    // Matched by position: ids first, the mask second, nothing for the rest.
    if (names.size() >= 2) inputs.push_back(std::move(mask_value));
    std::vector<NamedOutput> outputs;
    try {
      outputs = run_all(text_session_->session, names, inputs);
    } catch (const Ort::Exception& e) {
      return Err(AppError::Ai(std::string("text run: ") + e.what()));
    }
    KAVO_TRY_ASSIGN(auto pooled, extract_pooled(outputs));
    // Checked before leading_vector, which would turn either case into an empty vector and report
    // success.
    if (pooled.shape.empty() || pooled.shape.back() == 0)
      return Err(AppError::Ai("text model produced no embedding"));
    std::vector<float> v = leading_vector(std::move(pooled));
    normalize(v);
    return v;
  } catch (const Ort::Exception& e) {
    return Err(AppError::Ai(e.what()));
  }
}

}  // namespace kavo::ai
