// Runs the format's reference implementation (node, npm `tokenizers`) over
// fixtures and compares our encodings with its answers.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tokenizer/tokenizer.h"

namespace kavo::test {

// build/node/node_modules as installed by scripts/setup.
std::filesystem::path node_modules_dir();

struct ReferenceFixture {
  std::string file;  // a tokenizer.json path, or
  std::string json;  // the definition's text
  std::vector<std::string> texts;
};

// One entry per fixture: {"error": text} or {"results": [{"special": enc, "plain": enc}]}.
// Fails the calling test (and returns an empty list) when node cannot run.
nlohmann::json run_reference(const std::vector<ReferenceFixture>& fixtures);

// Expects our encodings of text (with and without special tokens) to equal the
// reference's `result` entry.
void expect_same_encoding(const ai::tokenizer::Tokenizer& tokenizer, const std::string& text,
                          const nlohmann::json& result);

}  // namespace kavo::test
