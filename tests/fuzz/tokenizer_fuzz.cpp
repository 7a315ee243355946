// The tokenizer definition reader (the streaming vocabulary and merge
// reader, every component's options) on any bytes, and a definition it
// accepts encoding a few texts: an error or an encoding whose vectors agree.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ai/tokenizer/tokenizer.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kavo::ai::tokenizer::Tokenizer;
  auto tok = Tokenizer::from_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tok.ok()) return 0;
  for (std::string_view text : {"", "a photo of a cat", "  Ünïcödé 東京 <b>x</b>\n\t", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    for (bool special : {true, false}) {
      auto e = tok->encode(text, special);
      if (!e.ok()) continue;
      const std::size_t n = e->ids.size();
      FUZZ_CHECK(e->type_ids.size() == n && e->tokens.size() == n && e->attention_mask.size() == n &&
                 e->special_tokens_mask.size() == n);
      for (std::uint32_t id : e->ids) (void)tok->id_to_token(id);
    }
  }
  (void)tok->vocab_size();
  return 0;
}
