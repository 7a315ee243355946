/*
 * Hands fixtures to a node script through a JSON file in a temporary directory, waits for it, and
 * parses the JSON file it writes back. The answers are then compared with our own encodings one
 * text at a time. A process that cannot start or exits with an error is recorded as a test failure
 * and yields an empty array, so callers must check the size before indexing.
 */
#include "tokenizer/support/reference.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

extern char** environ;

namespace kavo::test {

// Without KAVO_BUILD_DIR the current directory is taken as the build directory, so the test then
// has to be started from there.
std::filesystem::path node_modules_dir() {
  const char* build = std::getenv("KAVO_BUILD_DIR");
  std::filesystem::path dir = build ? std::filesystem::path(build) : std::filesystem::current_path();
  return dir / "node" / "node_modules";
}

nlohmann::json run_reference(const std::vector<ReferenceFixture>& fixtures) {
  TempDir tmp;
  nlohmann::json request = nlohmann::json::array();
  for (const auto& f : fixtures) {
    nlohmann::json entry = {{"texts", f.texts}};
    // A path takes precedence; the JSON text is only sent when the path is empty.
    if (!f.file.empty()) {
      entry["file"] = f.file;
    } else {
      entry["json"] = f.json;
    }
    request.push_back(std::move(entry));
  }
  auto request_path = tmp.path() / "request.json";
  auto out_path = tmp.path() / "expected.json";
  // The temporary stream is closed at the end of this statement, so the request is completely on
  // disk before node starts.
  std::ofstream(request_path) << request.dump();

  // Found relative to this source file, two levels up from its own name, so it does not depend on
  // the working directory.
  auto script = std::filesystem::path(__FILE__).parent_path().parent_path() / "reference_tokenizer.js";
  std::string modules = node_modules_dir().string();
  std::vector<std::string> args = {"node", script.string(), modules, request_path.string(), out_path.string()};
  // The pointers refer to the strings in args, which must stay alive and unchanged until the
  // spawn. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "node", nullptr, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start node; run scripts/setup";
    return nlohmann::json::array();
  }
  int status = 0;
  // The output file is complete only once the process has ended. Death by a signal counts as
  // failure too, as WIFEXITED is then false.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "reference tokenizer failed (node modules in " << modules << "; run scripts/setup)";
    return nlohmann::json::array();
  }
  std::ifstream in(out_path);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

void expect_same_encoding(const ai::tokenizer::Tokenizer& tokenizer, const std::string& text,
                          const nlohmann::json& result) {
  SCOPED_TRACE("text " + nlohmann::json(text).dump());
  // When the reference fails on a text ours must fail as well, but the messages are not compared.
  if (result.contains("error")) {
    auto ours = tokenizer.encode(text, true);
    EXPECT_FALSE(ours.ok()) << "reference failed with " << result["error"];
    return;
  }
  for (bool special : {true, false}) {
    SCOPED_TRACE(special ? "with special tokens" : "without special tokens");
    const auto& want = result[special ? "special" : "plain"];
    auto got = tokenizer.encode(text, special);
    // Leaves only this function, so the caller goes on with its next text.
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->ids, want["ids"].get<std::vector<uint32_t>>());
    EXPECT_EQ(got->tokens, want["tokens"].get<std::vector<std::string>>());
    EXPECT_EQ(got->type_ids, want["type_ids"].get<std::vector<uint32_t>>());
    EXPECT_EQ(got->attention_mask, want["attention_mask"].get<std::vector<uint32_t>>());
    EXPECT_EQ(got->special_tokens_mask, want["special_tokens_mask"].get<std::vector<uint32_t>>());
  }
}

}  // namespace kavo::test
