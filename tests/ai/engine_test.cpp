/*
 * Checks embeddings against values worked out by hand, first the pure steps (vector scaling,
 * resizing, tensor layout) and then whole engines loaded from small test models. The fixture
 * writes a model folder and pictures into a temporary directory, loads an engine from it and
 * compares what it returns. The image vectors compared here hold three channel means followed by
 * the three channels of a corner pixel, scaled to unit length. Expected vectors go through the
 * same normalize that the first test checks with literal numbers, so look at that test first when
 * many fail together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "ai/engine.h"
#include "media/image_input.h"
#include "ai/support/ai_env.h"
#include "ai/support/log_capture.h"
#include "support/temp_dir.h"
#include "media/thumbnail.h"

namespace kavo::ai {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// Takes its argument by value because normalize works in place; expected vectors can then be
// written as raw model outputs.
std::vector<float> unit(std::vector<float> v) {
  normalize(v);
  return v;
}

// The size check returns from this helper only, not from the calling test, and keeps got[i] in
// range. A tolerance of 0 demands exact equality.
void expect_near_vec(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "index " << i;
}

TEST(Normalize, ScalesToUnitLengthAndLeavesTinyVectorsAlone) {
  struct Case {
    std::vector<float> in, out;
  } cases[] = {
      {{3, 4}, {0.6f, 0.8f}},
      {{0, 0, 0}, {0, 0, 0}},
      {{}, {}},
      {{1e-9f, 0}, {1e-9f, 0}},
      {{-2}, {-1}},
  };
  // {3, 4} has length 5 and becomes {0.6, 0.8}. Dividing by a zero length would give NaN, and
  // scaling {1e-9, 0} would give {1, 0}, so both must come back unchanged.
  for (auto& c : cases) {
    normalize(c.in);
    expect_near_vec(c.in, c.out, 1e-7f);
  }
}

// Only red varies. Green and blue stay constant, so a resize that mixes channels or uses weights
// that do not add up to one changes them visibly.
media::Rgb8Image row_of(std::vector<std::uint8_t> red) {
  media::Rgb8Image im;
  im.width = static_cast<int>(red.size());
  im.height = 1;
  for (auto r : red) im.pixels.insert(im.pixels.end(), {r, 7, 255});
  return im;
}

TEST(ResizeTriangle, WeightsWidenWhenReducingAndInterpolateWhenEnlarging) {
  // Halving: kernel support 2 source pixels; centre 1.0 takes 0.75, 0.75, 0.25.
  media::Rgb8Image half = media::resize_triangle(row_of({0, 100, 200, 250}), 2, 1);
  // Two pixels of three samples; the checks below index up to 5.
  ASSERT_EQ(half.pixels.size(), 6u);
  EXPECT_EQ(half.pixels[0], 71);   // (75 + 50) / 1.75
  EXPECT_EQ(half.pixels[3], 207);  // (25 + 150 + 187.5) / 1.75
  EXPECT_EQ(half.pixels[1], 7);
  EXPECT_EQ(half.pixels[5], 255);
  // Doubling: plain linear interpolation between sample centres.
  media::Rgb8Image dbl = media::resize_triangle(row_of({0, 100}), 4, 1);
  std::vector<int> red;
  for (int x = 0; x < 4; ++x) red.push_back(dbl.pixels[x * 3]);
  // Output centres fall at 0.25, 0.75, 1.25 and 1.75 in source pixels, the source samples at 0.5
  // and 1.5. So 0.75 takes a quarter of the second sample (25), 1.25 three quarters (75), and the
  // outer two see just the nearest sample.
  EXPECT_EQ(red, (std::vector<int>{0, 25, 75, 100}));
}

TEST(PixelTensor, ChannelMajorAndScaledToPlusMinusOne) {
  media::Rgb8Image im;
  im.width = 2;
  im.height = 1;
  // Two pixels, (255, 0, 51) and (0, 128, 255). Channel-major order puts both reds first, then
  // both greens, then both blues.
  im.pixels = {255, 0, 51, 0, 128, 255};
  std::vector<float> t(6);
  media::fill_pixel_tensor(im, t.data());
  // Calculated in float like the tensor, since the comparison below allows no difference at all.
  const float half = (128.0f / 255.0f + -0.5f) * 2.0f;
  expect_near_vec(t, {1, -1, -1, half, (51.0f / 255.0f - 0.5f) * 2.0f, 1}, 0);
}

class EngineTest : public ::testing::Test {
 protected:
  // Runs once, before the fixture's first test and so before any engine is loaded through it.
  static void SetUpTestSuite() { test::use_build_onnxruntime(); }

  // Returns null after recording a failure, because a fatal assertion cannot be used in a function
  // that returns a value; callers must check the pointer before using it. The folder is named
  // after both models, so one test can load several pairs.
  std::shared_ptr<AIEngine> load(const std::string& vision, const std::string& text,
                                 const std::string& provider = "cpu") {
    auto dir = test::model_dir(tmp_.path() / (vision + "-" + text), vision, text);
    auto r = AIEngine::load(dir, provider);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? r->first : nullptr;
  }
  fs::path solid(const std::string& name, int w, int h, std::uint8_t r, std::uint8_t g,
                 std::uint8_t b) {
    fs::path p = tmp_.path() / name;
    test::write_solid_png(p, w, h, r, g, b);
    return p;
  }
  // A new fixture object is made for each test, so file names need to be unique only within one
  // test.
  TempDir tmp_;
};

// Solid (255, 0, 51): every channel mean and the corner pixel are (1, -1, -0.6).
const std::vector<float> kSolidVector = unit({1, -1, -0.6f, 1, -1, -0.6f});

TEST_F(EngineTest, ImageEmbeddingFollowsChannelOrderLayoutAndScaling) {
  auto engine = load("vision_f32", "text_2in");
  ASSERT_TRUE(engine);
  auto v = engine->embed_image(solid("solid.png", 224, 224, 255, 0, 51).string());
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  expect_near_vec(*v, kSolidVector, 1e-4f);

  // Left half red, right half green: means (0, 0, -1), corner pixel red.
  std::vector<std::uint8_t> px;
  // The means alone cannot tell left from right; the corner pixel can, as a mirrored picture would
  // have a green corner.
  for (int y = 0; y < 224; ++y)
    for (int x = 0; x < 224; ++x) px.insert(px.end(), {std::uint8_t(x < 112 ? 255 : 0), std::uint8_t(x < 112 ? 0 : 255), 0});
  fs::path split = tmp_.path() / "split.png";
  test::write_png(split, 224, 224, 3, px);
  auto s = engine->embed_image(split.string());
  ASSERT_TRUE(s.ok());
  expect_near_vec(*s, unit({0, 0, -1, 1, -1, -1}), 1e-4f);
}

TEST_F(EngineTest, PooledOutputChoiceAndHalfFloats) {
  // f16, pooled output second and named in mixed case; no pooler name: the
  // first output.
  for (const char* variant : {"vision_f16", "vision_nopooler"}) {
    SCOPED_TRACE(variant);
    auto engine = load(variant, "text_2in");
    ASSERT_TRUE(engine);
    auto v = engine->embed_image(solid("s.png", 50, 30, 255, 0, 51).string());
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    // The wider tolerance leaves room for half-float rounding. The 50x30 source needs no care of
    // its own: a solid colour stays the same however it is resized.
    expect_near_vec(*v, kSolidVector, 2e-3f);
  }
}

TEST_F(EngineTest, StretchedAlphaAndGreyImages) {
  auto engine = load("vision_f32", "text_2in");
  ASSERT_TRUE(engine);
  // 4:1 photo stretched, no crop: the halves still split the frame evenly.
  std::vector<std::uint8_t> wide;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 400; ++x) wide.insert(wide.end(), {std::uint8_t(x < 200 ? 255 : 0), std::uint8_t(x < 200 ? 0 : 255), 0});
  test::write_png(tmp_.path() / "wide.png", 400, 100, 3, wide);
  auto w = engine->embed_image((tmp_.path() / "wide.png").string());
  ASSERT_TRUE(w.ok());
  EXPECT_NEAR((*w)[0], 0.0f, 1e-4f);  // red mean 0: as much red as green
  // The raw vector is (0, 0, -1, 1, -1, -1) with length 2, so the corner's red of 1 becomes 0.5.
  EXPECT_NEAR((*w)[3], 0.5f, 1e-4f);  // corner stays red

  std::vector<std::uint8_t> rgba;
  // Alpha runs through 0 to 255, yet the result must equal that of the opaque colour: alpha is
  // dropped, not blended with a background.
  for (int i = 0; i < 64 * 64; ++i) rgba.insert(rgba.end(), {255, 0, 51, std::uint8_t(i % 256)});
  test::write_png(tmp_.path() / "alpha.png", 64, 64, 4, rgba);
  auto a = engine->embed_image((tmp_.path() / "alpha.png").string());
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  expect_near_vec(*a, kSolidVector, 1e-4f);

  // A single white channel must be repeated into all three, giving 1 for each mean and each corner
  // sample.
  test::write_png(tmp_.path() / "grey.png", 10, 10, 1, std::vector<std::uint8_t>(100, 255));
  auto g = engine->embed_image((tmp_.path() / "grey.png").string());
  ASSERT_TRUE(g.ok());
  expect_near_vec(*g, unit({1, 1, 1, 1, 1, 1}), 1e-4f);
}

TEST_F(EngineTest, ImageErrorsAndEmptyOutput) {
  auto engine = load("vision_f32", "text_2in");
  ASSERT_TRUE(engine);
  const std::string missing = (tmp_.path() / "nope.jpg").string();
  auto e = engine->embed_image(missing);
  ASSERT_FALSE(e.ok());
  // rfind with position 0 is a starts-with test; the system's reason after the path is left open.
  EXPECT_EQ(e.error().to_string().rfind("AI error: open " + missing + ": ", 0), 0u)
      << e.error().to_string();
  fs::path bad = tmp_.path() / "bad.png";
  std::ofstream(bad) << "not a png";
  EXPECT_FALSE(engine->embed_image(bad.string()).ok());

  // The two sides differ on empty output: an image embedding succeeds with an empty vector, which
  // callers have to check for, while a text embedding is an error.
  auto empty = load("vision_empty", "text_empty");
  ASSERT_TRUE(empty);
  auto v = empty->embed_image(solid("e.png", 8, 8, 1, 2, 3).string());
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->empty());
  auto t = empty->embed_text("cat");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().to_string(), "AI error: text model produced no embedding");
}

// A solid 24-bit BMP, bottom-up rows of blue, green, red samples.
void write_solid_bmp(const fs::path& path, int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // Appends the low bytes of v, least significant first, as BMP headers require.
  auto le = [](std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += char((v >> (8 * i)) & 255);
  };
  // BMP rows are padded to a multiple of 4 bytes: 50 pixels take 150 bytes and get a stride of
  // 152.
  const std::uint32_t stride = (std::uint32_t(w) * 3 + 3) / 4 * 4;
  std::string s = "BM";
  // The pixels start at 54, after a 14-byte file header and a 40-byte info header. For 50x30 the
  // file size is 54 + 152 * 30 = 4614.
  le(s, 54 + stride * h, 4), le(s, 0, 4), le(s, 54, 4);
  le(s, 40, 4), le(s, w, 4), le(s, h, 4), le(s, 1, 2), le(s, 24, 2);
  le(s, 0, 4), le(s, stride * h, 4), le(s, 2835, 4), le(s, 2835, 4), le(s, 0, 4), le(s, 0, 4);
  for (int y = 0; y < h; ++y) {
    std::string row;
    for (int x = 0; x < w; ++x) row += {char(b), char(g), char(r)};
    row.resize(stride, '\0');
    s += row;
  }
  std::ofstream(path, std::ios::binary) << s;
}

// The thumbnailer starts the image library with its untrusted loaders
// blocked; a BMP embedded later in the same process still decodes.
TEST_F(EngineTest, BmpEmbedsAfterAThumbnailWasMade) {
  auto engine = load("vision_f32", "text_2in");
  ASSERT_TRUE(engine);
  fs::path png = solid("first.png", 64, 48, 1, 2, 3);
  // Has to come before the BMP is embedded; the other way round, the decode would not follow the
  // thumbnailer's start.
  ASSERT_TRUE(media::generate_thumbnail(png.string(), tmp_.path() / "thumbs" / "first.jpg").ok());
  fs::path bmp = tmp_.path() / "later.bmp";
  write_solid_bmp(bmp, 50, 30, 255, 0, 51);
  auto v = engine->embed_image(bmp.string());
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  expect_near_vec(*v, kSolidVector, 1e-4f);
}

// Test tokenizer: <bos> = 2, then one id per letter, a = 10 ... z = 35.
TEST_F(EngineTest, TextInputsByPositionAndTokenCap) {
  auto two = load("vision_f32", "text_2in");
  ASSERT_TRUE(two);
  auto v = two->embed_text("cat");  // ids 2 12 10 29
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  // The first value is the token count and the second the sum of the ids, 2 + 12 + 10 + 29 = 53.
  // The third is 4 here but 1 for the one-input model below, so it shows whether a second input
  // was fed.
  expect_near_vec(*v, unit({4, 53, 4, 1}), 1e-4f);

  auto long_text = two->embed_text(std::string(100, 'b'));  // <bos> + 63 b's kept
  ASSERT_TRUE(long_text.ok());
  expect_near_vec(*long_text, unit({64, 2 + 63 * 11, 64, 1}), 1e-4f);

  auto one = load("vision_f32", "text_1in");
  ASSERT_TRUE(one);
  auto o = one->embed_text("cat");
  ASSERT_TRUE(o.ok());
  expect_near_vec(*o, unit({4, 53, 1, 1}), 1e-4f);

  auto three = load("vision_f32", "text_3in");
  // Loading accepts the model; the unfed input shows up only when text is run.
  ASSERT_TRUE(three);
  auto t = three->embed_text("cat");
  ASSERT_FALSE(t.ok());  // nothing is given to the third input
  EXPECT_EQ(t.error().to_string().rfind("AI error: text run: ", 0), 0u) << t.error().to_string();
  EXPECT_NE(t.error().to_string().find("token_type_ids"), std::string::npos);
}

// Provider names are case-sensitive: "gpu" keeps its label, while "GPU" is treated like "auto" and
// resolved to cpu with a log line.
TEST_F(EngineTest, ProvidersAndLabels) {
  test::LogCapture logs;
  struct Case {
    const char* provider;
    const char* label;
    bool info_line;
  } cases[] = {{"cpu", "cpu", false}, {"coreml", "coreml", false}, {"gpu", "gpu", false},
               {"GPU", "cpu", true},  {"auto", "cpu", true}};
  auto dir = test::model_dir(tmp_.path() / "m", "vision_f32", "text_2in");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // The capture spans all cases, so each one compares the count with its own starting point.
    const int before = logs.count("auto backend on Linux -> cpu");
    auto r = AIEngine::load(dir, c.provider);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->second, c.label);
    EXPECT_EQ(logs.count("auto backend on Linux -> cpu") - before, c.info_line ? 1 : 0);
    EXPECT_TRUE(r->first->embed_text("a").ok());
  }
}

// Damage piles up in one folder without being repaired, so each new message also proves the load
// order: vision, then text, then tokenizer.
TEST_F(EngineTest, LoadFailures) {
  test::LogCapture logs;
  auto no_tok = test::model_dir(tmp_.path() / "nt", "vision_f32", "text_2in", false);
  auto r = AIEngine::load(no_tok, "cpu");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "AI error: tokenizer: No such file or directory");

  std::ofstream(no_tok / "tokenizer.json") << "{ not json";
  r = AIEngine::load(no_tok, "cpu");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string().rfind("AI error: tokenizer: ", 0), 0u);

  // The tokenizer is still broken, but the text model's error must win. The inner error is
  // embedded as text, hence the doubled "AI error:" prefix.
  fs::remove(no_tok / "text_model_fp16.onnx");
  r = AIEngine::load(no_tok, "cpu");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string().rfind("AI error: text: AI error: ", 0), 0u) << r.error().to_string();
  EXPECT_TRUE(logs.contains("text session build failed (AI error: "));

  fs::remove(no_tok / "vision_model_fp16.onnx");
  r = AIEngine::load(no_tok, "cpu");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string().rfind("AI error: vision: AI error: ", 0), 0u);
  EXPECT_TRUE(logs.contains("WARN] kavo::ai::engine: vision session build failed ("));
}

}  // namespace
}  // namespace kavo::ai
