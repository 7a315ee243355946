// Our encodings of a real Gemma-family tokenizer.json against the reference
// implementation, over texts that exercise its normaliser, added tokens,
// merges and byte fallback.
#include <gtest/gtest.h>

#include "ai/tokenizer/tokenizer.h"
#include "tokenizer/support/reference.h"

namespace kavo::ai {
namespace {

// Built on node_modules_dir(), so our tokenizer and the reference read the very same file.
std::filesystem::path gemma_file() {
  return test::node_modules_dir() / "@lenml" / "tokenizer-gemma3" / "models" / "tokenizer.json";
}

// Thirty numbered sentences, enough to pass the 64 ids checked below; the number keeps them from
// being identical.
std::string long_text() {
  std::string s;
  for (int i = 0; i < 30; ++i) s += "a long caption about mountains, lakes and sunsets number " + std::to_string(i) + ". ";
  return s;
}

// Built once and returned by reference, so the request and the later comparison see the same texts
// in the same order.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> t = {
      "",
      "a photo of a cat",
      "Hello World",
      "HELLO WORLD, SHOUTING CAPITALS",
      "CamelCaseWordsAndIPhone",
      " leading space",
      "trailing space ",
      "runs   of    spaces     here",
      "     ",
      "tabs\tand\nnew lines\r\nand\n\n\nblank lines",
      "東京タワーの夜景",
      "猫と犬",
      "한국어 텍스트입니다",
      "مرحبا بالعالم",
      "שלום עולם",
      "Привет, мир",
      "👨‍👩‍👧‍👦 family, 🏳️‍🌈 flag, 👍🏽 thumbs",
      "caf\u00e9 na\u00efve",       // NFC
      "cafe\u0301 nai\u0308ve",     // NFD
      "\u212bngstr\u00f6m \u00c5",  // angstrom sign and precomposed A ring
      "ﬁne ligature ①②③ ｆｕｌｌｗｉｄｔｈ",
      "control\x01\x02\x1f chars\x7f and bell\a",
      "\u00a0non-breaking\u2009thin\u3000ideographic spaces",
      "private use \uE000\uF8FF and \U0010FFFD",
      "<bos>typed special<eos>",
      "<start_of_turn>user\nhi<end_of_turn>",
      "<pad><mask><unk>",
      "<unused0>glued<unused1>",
      "almost <bos special",
      "2024-12-16 at 10:30, 3.14159 and 1,000,000",
      "https://example.com/path?q=1&x=%20",
      "mixed 日本 and English and 한국",
      "𝕳𝖊𝖑𝖑𝖔 math letters",
      "zero\u200bwidth \ufeffbom \u00adsoft hyphen",
      "\u2581\u2581 typed metaspace \u2581",
      "<0x41> typed byte token, <unused99999>",
      std::string(300, 'a'),
      std::string(40, '\n') + "end",
      long_text(),
  };
  return t;
}

// The checks run from the outside in: the file exists, it loads, the reference gave one entry, and
// that entry has a result for each text. Each is an ASSERT because the indexing after it depends
// on it.
TEST(GemmaConformance, MatchesReferenceOnEveryText) {
  ASSERT_TRUE(std::filesystem::exists(gemma_file())) << gemma_file() << " missing; run scripts/setup";
  auto tokenizer = ai::tokenizer::Tokenizer::from_file(gemma_file());
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error();

  // A single fixture that names the file and leaves the JSON text empty, so the answer is entry 0.
  auto expected = test::run_reference({{gemma_file().string(), "", texts()}});
  ASSERT_EQ(expected.size(), 1u);
  ASSERT_TRUE(expected[0].contains("results")) << expected[0];
  const auto& results = expected[0]["results"];
  ASSERT_EQ(results.size(), texts().size());
  for (size_t i = 0; i < texts().size(); ++i) test::expect_same_encoding(*tokenizer, texts()[i], results[i]);

  // The engine takes the first 64 ids of a long text, <bos> included.
  auto long_enc = tokenizer->encode(long_text(), true);
  ASSERT_TRUE(long_enc.ok());
  EXPECT_GT(long_enc->ids.size(), 64u);
  // Id 2 is <bos>, as the lookup test below confirms, so the first 64 ids hold <bos> and 63 ids of
  // text.
  EXPECT_EQ(long_enc->ids.front(), 2u);
}

// Checks both directions on one token, and that an unknown string gives nullopt and not the id of
// the unknown token.
TEST(GemmaConformance, LooksUpTokensBothWays) {
  auto tokenizer = ai::tokenizer::Tokenizer::from_file(gemma_file());
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error();
  EXPECT_EQ(tokenizer->token_to_id("<bos>"), 2u);
  EXPECT_EQ(tokenizer->id_to_token(2), "<bos>");
  EXPECT_EQ(tokenizer->token_to_id("no such token at all"), std::nullopt);
  EXPECT_EQ(tokenizer->token_to_id("<image_soft_token>"), 262144u);  // an added token past the model vocabulary
  // The size includes added tokens: <image_soft_token> has the last id, 262144, and ids start at
  // 0, so the count is one more.
  EXPECT_EQ(tokenizer->vocab_size(), 262145u);
}

}  // namespace
}  // namespace kavo::ai
