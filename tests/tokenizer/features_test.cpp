// Small hand-written definitions for the features the Gemma file does not
// use, each checked against the reference implementation over a few texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "ai/tokenizer/tokenizer.h"
#include "support/temp_dir.h"
#include "tokenizer/support/reference.h"

namespace kavo::ai {
namespace {

using nlohmann::json;

// U+2581 takes three bytes in UTF-8. The merge table below also types the same character directly
// as "▁", and both spellings must stay equal or merges such as "▁w" + "or" would name a token that
// was never added.
const char* const kSpace = "\u2581";

// A character vocabulary (printable ASCII, the metaspace and a few letters
// beyond ASCII) plus the tokens that the merges make.
struct Definition {
  // Public so that a test can reach into a nested value, as the broken vocabulary id case does,
  // where set() and model() could only replace a whole entry.
  json doc;

  // Ids follow the order in which tokens are added, and other code relies on the first four: <unk>
  // 0, <s> 1, </s> 2, <pad> 3. Printable ASCII then takes 4 to 98, so "a" is 69, and the five
  // characters beyond ASCII take 99 to 103. Merged tokens start at 104, or at 360 when the 256
  // byte tokens come first. Inserting a token earlier shifts every later id.
  explicit Definition(bool pair_merges = true, bool byte_tokens = false) {
    json vocab = json::object();
    auto add = [&](const std::string& t) {
      // The right side of the assignment is evaluated first, so size() is the count before the
      // insertion and ids start at 0 without gaps. A token that is already present keeps its first
      // id.
      if (!vocab.contains(t)) vocab[t] = vocab.size();
    };
    for (const char* t : {"<unk>", "<s>", "</s>", "<pad>"}) add(t);
    for (char c = 0x20; c < 0x7f; ++c) add(std::string(1, c));
    for (const char* t : {kSpace, "\u00e9", "\u0301", "\u03c3", "\u0307"}) add(t);
    if (byte_tokens) {
      for (int b = 0; b < 256; ++b) {
        // "<0xFF>" is six characters and the terminator makes seven, so eight bytes are enough.
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        add(name);
      }
    }
    // Position in this list is the merge's priority, and a part that is itself a merge must be
    // built by an earlier entry. "hello" goes h+e, l+l, he+ll, hell+o and ends as the single token
    // 107.
    std::vector<std::pair<std::string, std::string>> merges = {
        {"h", "e"},    {"l", "l"},      {"he", "ll"}, {"hell", "o"}, {kSpace, "w"}, {"o", "r"},
        {"▁w", "or"},  {"l", "d"},      {"▁wor", "ld"}, {kSpace, "hello"}, {"c", "a"}, {"ca", "t"},
        {kSpace, "cat"}, {"a", "b"}, {"ab", "c"}, {"e", "r"}, {"1", "2"}, {"\u00e9", "t"}};
    json merge_list = json::array();
    for (auto& [a, b] : merges) {
      // The joined token has to be in the vocabulary as well, because a merge produces an id and
      // not just a string.
      add(a + b);
      if (pair_merges) {
        merge_list.push_back(json::array({a, b}));
      } else {
        // One space separates the two parts. This is unambiguous because no part contains a space;
        // the metaspace stands in for it.
        merge_list.push_back(a + " " + b);
      }
    }
    doc = {{"version", "1.0"},
           {"truncation", nullptr},
           {"padding", nullptr},
           {"added_tokens", json::array()},
           {"normalizer", nullptr},
           {"pre_tokenizer", nullptr},
           {"model",
            {{"type", "BPE"},
             {"dropout", nullptr},
             {"unk_token", "<unk>"},
             {"continuing_subword_prefix", nullptr},
             {"end_of_word_suffix", nullptr},
             {"fuse_unk", false},
             {"byte_fallback", false},
             {"ignore_merges", false},
             {"vocab", vocab},
             {"merges", merge_list}}},
           {"post_processor", nullptr},
           {"decoder", nullptr}};
  }

  // Replaces the whole top-level section, so a second call with the same key discards the first.
  // Returns the object for chaining.
  Definition& set(const char* key, json value) {
    doc[key] = std::move(value);
    return *this;
  }
  Definition& model(const char* key, json value) {
    doc["model"][key] = std::move(value);
    return *this;
  }
  // Without an explicit id, a token already in the vocabulary reuses its id there, and a new one
  // gets the vocabulary size plus the number of added tokens so far. With the default 122 entries,
  // "[MASK]" added after <s> and </s> is written as 124, even though those two took no new ids.
  // Replace the vocabulary before calling this, since the id is computed at once.
  Definition& added(const std::string& content, bool special, bool normalized, bool lstrip = false,
                    bool rstrip = false, bool single_word = false, int id = -1) {
    int64_t next = id >= 0 ? id : static_cast<int64_t>(doc["model"]["vocab"].size() + doc["added_tokens"].size());
    if (id < 0 && doc["model"]["vocab"].contains(content)) next = doc["model"]["vocab"][content].get<int64_t>();
    doc["added_tokens"].push_back({{"id", next},
                                   {"content", content},
                                   {"single_word", single_word},
                                   {"lstrip", lstrip},
                                   {"rstrip", rstrip},
                                   {"normalized", normalized},
                                   {"special", special}});
    return *this;
  }
  std::string text() const { return doc.dump(); }
};

// The pattern becomes an object with a single key, {"Regex": ...} or {"String": ...}, and that key
// decides whether the text is read as an expression or literally.
json split(const char* kind, const std::string& pattern, const char* behavior, bool invert) {
  return {{"type", "Split"}, {"pattern", {{kind, pattern}}}, {"behavior", behavior}, {"invert", invert}};
}
json metaspace(const char* scheme, bool split) {
  return {{"type", "Metaspace"}, {"replacement", kSpace}, {"prepend_scheme", scheme}, {"split", split}};
}
json special(const std::string& token, uint32_t id) {
  return {{"id", token}, {"ids", {id}}, {"tokens", {token}}};
}
json tpl_special(const std::string& id, int type_id) { return {{"SpecialToken", {{"id", id}, {"type_id", type_id}}}}; }
json tpl_seq(const char* id, int type_id) { return {{"Sequence", {{"id", id}, {"type_id", type_id}}}}; }
// The ids 1 and 2 repeat the positions of <s> and </s> in Definition's vocabulary and must change
// with them. A single text becomes <s> A </s> with type 0 throughout; in the pair form B and its
// closing token have type 1.
json bos_eos_template() {
  return {{"type", "TemplateProcessing"},
          {"single", {tpl_special("<s>", 0), tpl_seq("A", 0), tpl_special("</s>", 0)}},
          {"pair", {tpl_special("<s>", 0), tpl_seq("A", 0), tpl_special("</s>", 0), tpl_seq("B", 1), tpl_special("</s>", 1)}},
          {"special_tokens", {{"<s>", special("<s>", 1)}, {"</s>", special("</s>", 2)}}}};
}

// One definition with the texts to encode under it. The name is only used to label failures.
struct Case {
  std::string name;
  std::string definition;
  std::vector<std::string> texts;
};

// Covers delimiters at both ends, runs of delimiters, a text without any, and the empty text.
const std::vector<std::string> kSplitTexts = {"hello world, cat!", "  hello  ", "a1b22c", "", "hello", ",,  ,", "ab c."};

std::vector<Case> cases() {
  std::vector<Case> out;
  // Each behavior is crossed with invert, which swaps the matched and unmatched parts. \d matches
  // one digit at a time, so "a1b22c" has two adjacent matches in "22": Isolated keeps them as "2"
  // and "2", Contiguous joins them to "22", and MergedWithPrevious gives "a1", "b2", "2", "c".
  for (const char* behavior : {"Removed", "Isolated", "MergedWithPrevious", "MergedWithNext", "Contiguous"}) {
    for (bool invert : {false, true}) {
      out.push_back({std::string("regex split ") + behavior + (invert ? " inverted" : ""),
                     Definition().set("pre_tokenizer", split("Regex", R"(\s+|[,.!?]|\d)", behavior, invert)).text(),
                     kSplitTexts});
    }
    out.push_back({std::string("string split ") + behavior,
                   Definition().set("pre_tokenizer", split("String", ", ", behavior, false)).text(),
                   {"hello, world, , cat", ", , ", "no delimiter"}});
  }
  // These matches have no width, so the splitter must cut at a position without consuming anything
  // and still move on. "HelloWorld CatDog" is cut into Hello, World, the space, Cat and Dog.
  out.push_back({"regex split with look-ahead and empty matches",
                 Definition().set("pre_tokenizer", split("Regex", R"((?=[A-Z])|\b)", "Isolated", false)).text(),
                 {"HelloWorld CatDog", "ABC", "a b"}});
  out.push_back({"empty string split",
                 Definition().set("pre_tokenizer", split("String", "", "Isolated", false)).text(),
                 {"abc", "é"}});

  // The order matters: spaces are replaced before the prefix is added, so the prefix is not merged
  // into a leading run. "  two   spaces " becomes "▁two▁spaces▁" and then "▁▁two▁spaces▁".
  const json lower_nfkc = {{"type", "Sequence"},
                           {"normalizers",
                            {{{"type", "NFKC"}},
                             {{"type", "Lowercase"}},
                             {{"type", "Replace"}, {"pattern", {{"Regex", " +"}}}, {"content", kSpace}},
                             {{"type", "Prepend"}, {"prepend", kSpace}}}}};
  // Several of these change length while being normalized: the ligature U+FB01 becomes "fi", and
  // U+0130 lowercases to "i" followed by U+0307, which is why that mark is in the vocabulary.
  const std::vector<std::string> norm_texts = {"HELLO World", "\ufb01ne \uff23\uff41\uff54", "\u03a3\u0391\u03a3",
                                               "\u0130stanbul", "cafe\u0301 caf\u00e9", "  two   spaces ", "",
                                               "<s>hello</s>", "[MASK] or [mask]"};
  out.push_back({"NFKC, lowercase, regex replace and prepend", Definition().set("normalizer", lower_nfkc).text(),
                 norm_texts});
  // <s> and </s> are not normalized, so they are looked for in the raw text before the normalizer
  // runs. [MASK] is normalized and is looked for afterwards, when "[MASK]" and "[mask]" have both
  // become lower case.
  out.push_back({"normalized and raw added tokens",
                 Definition()
                     .set("normalizer", lower_nfkc)
                     .added("<s>", true, false)
                     .added("</s>", true, false)
                     .added("[MASK]", false, true)
                     .text(),
                 norm_texts});
  // Decomposition turns é into "e" and U+0301, both in the vocabulary. U+212B decomposes to "A"
  // and a ring mark that is not, so it also reaches the unknown token.
  out.push_back({"NFC then NFD",
                 Definition()
                     .set("normalizer", {{"type", "Sequence"}, {"normalizers", {{{"type", "NFD"}}}}})
                     .text(),
                 {"caf\u00e9", "cafe\u0301", "\u212b"}});
  // Composition joins "e" and U+0301 and maps U+212B to U+00C5, but leaves the ligature alone,
  // because that has only a compatibility decomposition.
  out.push_back({"NFC", Definition().set("normalizer", {{"type", "NFC"}}).text(), {"cafe\u0301", "\u212b", "ﬁ"}});
  // Only the left side is stripped. U+3000 counts as white space and goes, while the no-break
  // space at the end stays.
  out.push_back({"Strip", Definition().set("normalizer", {{"type", "Strip"}, {"strip_left", true}, {"strip_right", false}}).text(),
                 {"  hello  ", "\u3000x\u00a0"}});

  // The added <s> cuts the input into pieces, which is what tells the schemes apart: in "<s>hello
  // world" the text after <s> is not at the start of the input, so "first" adds no prefix there
  // while "always" does. A piece that already starts with a space gets no second metaspace.
  for (const char* scheme : {"always", "first", "never"}) {
    for (bool split_on : {true, false}) {
      out.push_back({std::string("metaspace ") + scheme + (split_on ? " split" : ""),
                     Definition().set("pre_tokenizer", metaspace(scheme, split_on)).added("<s>", true, false).text(),
                     {"hello world", " hello", "<s>hello world", "hello<s> world", "", "  ", "a  b"}});
    }
  }
  // Deleting the first characters moves the text's start away from the input's.
  for (json norm : {json({{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}}),
                    json({{"type", "Replace"}, {"pattern", {{"Regex", "^x"}}}, {"content", ""}}),
                    json({{"type", "Replace"}, {"pattern", {{"Regex", "^x"}}}, {"content", "y"}})}) {
    // "xhello" is changed by the two Replace rules and " hello" by Strip, while "hello" passes
    // through all three untouched as a control. The rule's JSON goes into the name because the
    // three runs would otherwise look alike in a failure.
    out.push_back({"metaspace first after " + norm.dump(),
                   Definition().set("normalizer", norm).set("pre_tokenizer", metaspace("first", true)).text(),
                   {" hello", "xhello", "hello", "  "}});
  }
  // Written out by hand because metaspace() emits prepend_scheme and split, and this case needs
  // the boolean key in their place.
  out.push_back({"metaspace with add_prefix_space",
                 Definition()
                     .set("pre_tokenizer", {{"type", "Metaspace"}, {"replacement", kSpace}, {"add_prefix_space", true}})
                     .text(),
                 {"hello world"}});
  // The second step works on the pieces of the first. "12cat" is split into "12" and "cat", and
  // only "12" touches the start of the input, so only it gets the prefix.
  out.push_back({"pre-tokenizer sequence",
                 Definition()
                     .set("pre_tokenizer", {{"type", "Sequence"},
                                            {"pretokenizers",
                                             {split("Regex", R"(\d+)", "Isolated", false), metaspace("first", true)}}})
                     .text(),
                 {"hello 12 world", "12cat"}});

  out.push_back({"merges as strings", Definition(false).text(), {"hello", "cat", "abc", "12é"}});
  // "a日本b" gives 69, 0, 0, 70 with fusing off and 69, 0, 70 with it on, since a run of unknown
  // characters then shares one <unk>.
  for (bool fuse : {false, true}) {
    out.push_back({std::string("unknown characters, fuse_unk ") + (fuse ? "on" : "off"),
                   Definition().model("fuse_unk", fuse).text(),
                   {"日本語", "a日本b", "ÿÿ ü", "hello"}});
  }
  out.push_back({"no unk token", Definition().model("unk_token", nullptr).text(), {"a日本b"}});
  // Needs the vocabulary with byte tokens. "ü" is not a token, so its bytes C3 BC become <0xC3>
  // and <0xBC>, ids 299 and 292. With all 256 byte tokens present nothing is left to become <unk>,
  // even with fuse_unk on.
  out.push_back({"byte fallback",
                 Definition(true, true).model("byte_fallback", true).model("fuse_unk", true).text(),
                 {"日本", "aü b", "\U0001F600"}});
  // A piece that is a token as a whole is taken directly. "hellohello" is not in the vocabulary,
  // so it still has to go through the merges.
  out.push_back({"ignore_merges",
                 Definition().model("ignore_merges", true).text(),
                 {"hello", "hellohello", "ab", "abc"}});

  Definition strip;
  strip.set("pre_tokenizer", metaspace("always", true))
      .added("<mask>", true, false, true, true)
      .added("[L]", false, false, true, false)
      .added("[R]", false, false, false, true)
      .added("word", false, false, false, false, true)
      .added("new", false, false, false, false, false, 3);  // the file's id is not used
  out.push_back({"lstrip, rstrip and single_word",
                 strip.text(),
                 {"a <mask> b", "a  [L]  b", "a  [R]  b", "word words sword a word.", "<mask>", "new renew"}});

  Definition templated;
  templated.set("post_processor", bos_eos_template());
  out.push_back({"template", templated.text(), {"hello", "", "hello world"}});
  // Three different type ids show which template item each token came from: "hello" gives ids 1,
  // 107, 2 with types 1, 2, 3.
  out.push_back({"template with type ids",
                 Definition()
                     .set("post_processor",
                          {{"type", "TemplateProcessing"},
                           {"single", {tpl_special("<s>", 1), tpl_seq("A", 2), tpl_special("</s>", 3)}},
                           {"pair", {tpl_seq("A", 0), tpl_seq("B", 1)}},
                           {"special_tokens", {{"<s>", special("<s>", 1)}, {"</s>", special("</s>", 2)}}}})
                     .text(),
                 {"hello"}});
  for (const char* direction : {"Right", "Left"}) {
    // The template's two tokens count towards the limit, so 1 is below what they need, 2 leaves no
    // room for text, and 4 leaves room for two. "abcdefgh" is six tokens (abc, d, e, f, g, h): at
    // 4, Right keeps abc and d, and Left keeps g and h.
    for (int max_length : {1, 2, 4, 6}) {
      Definition d;
      d.set("post_processor", bos_eos_template())
          .set("truncation", {{"direction", direction}, {"max_length", max_length}, {"strategy", "LongestFirst"}, {"stride", 0}});
      out.push_back({std::string("truncation ") + direction + " " + std::to_string(max_length), d.text(),
                     {"abcdefgh", "ab", ""}});
    }
  }
  // Both limits are 6. "ab" becomes <s> ab </s> plus three pads, while "abcdefghij" has eight
  // tokens, is cut to four and then needs no padding. Pads carry type 1 here, so they differ from
  // the text's type 0.
  for (const char* direction : {"Right", "Left"}) {
    Definition fixed;
    fixed.set("post_processor", bos_eos_template())
        .set("padding", {{"strategy", {{"Fixed", 6}}},
                         {"direction", direction},
                         {"pad_to_multiple_of", nullptr},
                         {"pad_id", 3},
                         {"pad_type_id", 1},
                         {"pad_token", "<pad>"}})
        .set("truncation", {{"direction", "Right"}, {"max_length", 6}, {"strategy", "LongestFirst"}, {"stride", 0}});
    out.push_back({std::string("fixed padding with truncation, ") + direction, fixed.text(), {"ab", "", "abcdefghij"}});
  }
  // With one text per call the longest is that text, so only the rounding shows. "abcde" is three
  // tokens (abc, d, e) and gets one pad; the empty text has length 0, which is already a multiple
  // of 4.
  Definition multiple;
  multiple.set("padding", {{"strategy", "BatchLongest"},
                           {"direction", "Right"},
                           {"pad_to_multiple_of", 4},
                           {"pad_id", 3},
                           {"pad_type_id", 0},
                           {"pad_token", "<pad>"}});
  out.push_back({"longest padding to a multiple", multiple.text(), {"a", "abcd", "abcde", ""}});

  // Byte-level: the vocabulary is the 256 byte characters.
  {
    json vocab = json::object();
    // Maps a byte to the visible character that stands for it in byte-level vocabularies.
    // Printable bytes keep their code point and the 68 others take 256 upwards in order. The space
    // is the 33rd of those, so it becomes 256 + 32 = 288, U+0120.
    auto byte_char = [](int b) {
      bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      // Filled on the first call and kept, because the shifted code of a byte depends on how many
      // unprintable bytes come before it.
      static int shifted[256];
      static bool init = false;
      if (!init) {
        int n = 0;
        for (int i = 0; i < 256; ++i) {
          bool p = (i >= '!' && i <= '~') || (i >= 0xA1 && i <= 0xAC) || (i >= 0xAE && i <= 0xFF);
          shifted[i] = p ? i : 256 + n++;
        }
        init = true;
      }
      int cp = printable ? b : shifted[b];
      std::string s;
      // Two bytes are enough for the rest, since the highest code point is 256 + 67 = 323. For 288
      // the result is C4 A0.
      if (cp < 0x80) {
        s += static_cast<char>(cp);
      } else {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      }
      return s;
    };
    // The 256 characters are distinct, so each byte's id equals its value, and the two merged
    // tokens below get 256 and 257.
    for (int b = 0; b < 256; ++b) vocab[byte_char(b)] = vocab.size();
    std::string g = byte_char(' ');
    vocab[g + "h"] = vocab.size();
    vocab[g + "he"] = vocab.size();
    Definition d;
    // Every byte has a token, so no unknown token is needed. add_prefix_space turns "he" into "
    // he", which the two merges reduce to the single id 257.
    d.model("vocab", vocab)
        .model("merges", json::array({json::array({g, "h"}), json::array({g + "h", "e"})}))
        .model("unk_token", nullptr)
        .set("pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}})
        .set("post_processor", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}});
    out.push_back({"byte level", d.text(), {"he said it's 123 ok!", "日本 \U0001F600", "  spaced   out  ", "he"}});
  }
  // Whitespace also separates punctuation from words, giving hello | , | world | !! | a_b, whereas
  // WhitespaceSplit in the next case cuts at white space alone and keeps "hello," whole.
  out.push_back({"whitespace", Definition().set("pre_tokenizer", {{"type", "Whitespace"}}).text(), {"hello, world!! a_b"}});
  out.push_back({"whitespace split", Definition().set("pre_tokenizer", {{"type", "WhitespaceSplit"}}).text(), {" hello,  world\t"}});
  // The "1" + "2" merge makes the difference visible: "123" stays one piece and becomes 12, 3, but
  // with individual digits the merge cannot cross pieces and it becomes 1, 2, 3.
  for (bool individual : {false, true}) {
    out.push_back({std::string("digits") + (individual ? " individual" : ""),
                   Definition().set("pre_tokenizer", {{"type", "Digits"}, {"individual_digits", individual}}).text(),
                   {"a123b4", "12"}});
  }
  return out;
}

// Sends every case to the reference in one process and pairs the answers with the cases by index,
// which is why the counts are compared before anything else.
TEST(TokenizerFeatures, MatchReferenceOnHandWrittenDefinitions) {
  auto all = cases();
  std::vector<test::ReferenceFixture> fixtures;
  // The empty file name makes run_reference pass the definition's text instead of a path.
  for (const auto& c : all) fixtures.push_back({"", c.definition, c.texts});
  auto expected = test::run_reference(fixtures);
  ASSERT_EQ(expected.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    auto tokenizer = ai::tokenizer::Tokenizer::from_json_text(all[i].definition);
    // A rejection means the case itself is malformed and there is nothing to compare, so it is
    // reported and the remaining cases still run.
    if (expected[i].contains("error")) {
      ADD_FAILURE() << "the reference rejects this definition: " << expected[i]["error"];
      continue;
    }
    ASSERT_TRUE(tokenizer.ok()) << tokenizer.error();
    const auto& results = expected[i]["results"];
    for (size_t t = 0; t < all[i].texts.size(); ++t) test::expect_same_encoding(*tokenizer, all[i].texts[t], results[t]);
  }
}

}  // namespace
namespace {

// error_part is a fragment that must occur in the message, so the wording around it can change
// freely.
struct BadDefinition {
  const char* name;
  std::string text;
  const char* error_part;
};

TEST(TokenizerFeatures, RejectsBrokenDefinitions) {
  // Starts each case from a fresh valid definition, so the one change made to it is what causes
  // the error.
  auto with = [](auto change) {
    Definition d;
    change(d);
    return d.text();
  };
  const std::vector<BadDefinition> cases = {
      {"not JSON", "{\"model\": ", "parse error"},
      {"not an object", "[]", "JSON object"},
      {"no model", R"({"version": "1.0"})", "without model"},
      {"other model type", with([](Definition& d) { d.model("type", "WordPiece"); }), "WordPiece"},
      {"merge of unknown tokens", with([](Definition& d) { d.model("merges", json::array({json::array({"h", "zz"})})); }), "zz"},
      {"merge without a space", with([](Definition& d) { d.model("merges", json::array({"he"})); }), "merge"},
      {"vocabulary id not a number", with([](Definition& d) { d.doc["model"]["vocab"]["h"] = "x"; }), "vocab"},
      {"invalid regex", with([](Definition& d) { d.set("pre_tokenizer", split("Regex", "(", "Isolated", false)); }), "regex"},
      {"unknown behavior", with([](Definition& d) { d.set("pre_tokenizer", split("String", " ", "Sideways", false)); }), "Sideways"},
      {"unsupported normalizer", with([](Definition& d) { d.set("normalizer", {{"type", "Precompiled"}}); }), "Precompiled"},
      {"unsupported pre-tokenizer", with([](Definition& d) { d.set("pre_tokenizer", {{"type", "UnicodeScripts"}}); }), "UnicodeScripts"},
      {"sequences nested too deeply",
       with([](Definition& d) {
         json n = {{"type", "Lowercase"}};
         // Each round wraps the previous value in another Sequence, ending 100 levels deep around
         // the Lowercase.
         for (int i = 0; i < 100; ++i) n = {{"type", "Sequence"}, {"normalizers", {n}}};
         d.set("normalizer", n);
       }),
       "nested"},
      {"padding to a length beyond any encoder's",
       with([](Definition& d) { d.set("padding", {{"strategy", {{"Fixed", 1000000000000000000u}}}}); }), "65536 tokens"},
      {"padding to a multiple beyond any encoder's",
       with([](Definition& d) { d.set("padding", {{"strategy", "BatchLongest"}, {"pad_to_multiple_of", UINT64_MAX}}); }),
       "65536 tokens"},
      {"template token not defined",
       with([](Definition& d) {
         // The template names [CLS] but the special_tokens table is empty, so there are no ids to
         // insert for it.
         d.set("post_processor",
               {{"type", "TemplateProcessing"}, {"single", {tpl_special("[CLS]", 0), tpl_seq("A", 0)}}, {"special_tokens", json::object()}});
       }),
       "[CLS]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ai::tokenizer::Tokenizer::from_json_text(c.text);
    ASSERT_FALSE(t.ok());
    EXPECT_NE(t.error().find(c.error_part), std::string::npos) << t.error();
  }
}

TEST(TokenizerFeatures, ReportsFileAndInputErrors) {
  test::TempDir dir;
  auto missing = ai::tokenizer::Tokenizer::from_file(dir.path() / "tokenizer.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
  auto directory = ai::tokenizer::Tokenizer::from_file(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_NE(directory.error().find("directory"), std::string::npos) << directory.error();

  auto t = ai::tokenizer::Tokenizer::from_json_text(Definition().text());
  ASSERT_TRUE(t.ok()) << t.error();
  // FF and FE never occur in UTF-8. The failure belongs to encode, since the definition itself is
  // valid.
  auto bad = t->encode("ab\xff\xfe", true);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("UTF-8"), std::string::npos);

  // An unknown token missing from the vocabulary only matters once it is needed.
  auto no_unk = ai::tokenizer::Tokenizer::from_json_text(Definition().model("unk_token", "<nothing>").text());
  ASSERT_TRUE(no_unk.ok()) << no_unk.error();
  EXPECT_TRUE(no_unk->encode("hello", true).ok());
  auto unknown = no_unk->encode("日本", true);
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().find("<nothing>"), std::string::npos) << unknown.error();
}

// One tokenizer is shared by four threads that call encode without a lock. The expected ids are
// computed beforehand on one thread, so a difference later points to state shared between calls.
TEST(TokenizerFeatures, EncodesFromSeveralThreadsAtOnce) {
  Definition d;
  d.set("normalizer", {{"type", "NFKC"}})
      .set("pre_tokenizer", split("Regex", R"(\s+)", "MergedWithNext", false))
      .set("post_processor", bos_eos_template())
      .added("<s>", true, false);
  auto t = ai::tokenizer::Tokenizer::from_json_text(d.text());
  ASSERT_TRUE(t.ok()) << t.error();
  const std::vector<std::string> texts = {"hello world", "<s>cat ab", "ﬁne 12 é", "a b c d e f"};
  std::vector<std::vector<uint32_t>> want;
  for (const auto& s : texts) want.push_back(t->encode(s, true)->ids);
  // One counter per thread, so the threads write to separate elements and need no lock as long as
  // the vector is not resized.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    // k is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&, k] {
      for (int i = 0; i < 500; ++i) {
        // The offset makes the threads start on different texts: at i = 0 they take 0, 1, 2 and 3.
        size_t n = (i + k) % texts.size();
        auto e = t->encode(texts[n], true);
        if (!e.ok() || e->ids != want[n]) ++mismatches[k];
      }
    });
  }
  // The counters may only be read after the joins, which also make the threads' writes visible
  // here.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace kavo::ai
