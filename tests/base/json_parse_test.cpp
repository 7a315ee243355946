// The reader of JSON from outside the process: the tree it builds, its
// nesting limit and the bounds of a request.
#include <gtest/gtest.h>

#include <string>

#include "base/json_parse.h"

namespace kavo {
namespace {

// The tree is the library's own: keys in the order written, a repeated key
// at its first place with its last value, every value type.
TEST(JsonParse, BuildsTheLibrarysTree) {
  struct Case {
    const char* text;
    const char* dump;  // of the tree; nullptr: refused
  } cases[] = {
      {R"({"b":1,"a":2,"c":3})", R"({"b":1,"a":2,"c":3})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":{"x":1},"a":[2]})", R"({"a":[2]})"},
      {R"([{"k":1,"k":2},{"k":3}])", R"([{"k":2},{"k":3}])"},
      {R"({"o":{"p":{"q":[1,[2,{"r":null}]]}},"s":"t"})", R"({"o":{"p":{"q":[1,[2,{"r":null}]]}},"s":"t"})"},
      {R"([true,false,null,-1,18446744073709551615,1.5,"\u00e9"])",
       R"([true,false,null,-1,18446744073709551615,1.5,"é"])"},
      {"\"text\"", "\"text\""},
      {"7", "7"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"", nullptr},
      {"{\"a\":1", nullptr},
      {"[1,]", nullptr},
      {"{\"a\":1} x", nullptr},
      {"{'a':1}", nullptr},
  };
  for (const auto& c : cases) {
    auto r = base::parse_json(c.text);
    if (!c.dump) {
      EXPECT_FALSE(r.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r->dump(), c.dump) << c.text;
  }
}

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string keys(std::size_t n) {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return out + "}";
}

TEST(JsonParse, LimitsNestingAndRequests) {
  struct Case {
    const char* what;
    std::string text;
    const char* json_error;     // of parse_json; nullptr: parsed
    const char* request_error;  // of parse_request
  } cases[] = {
      {"128 levels", nested(128), nullptr, nullptr},
      {"129 levels", nested(129), "nested deeper than 128 levels", "nested deeper than 128 levels"},
      {"a million levels", nested(1'000'000), "nested deeper than 128 levels", "nested deeper than 128 levels"},
      {"1,024 keys", keys(1024), nullptr, nullptr},
      {"1,025 keys", keys(1025), nullptr, "more than 1024 object keys"},
      {"a repeated key counts each time", "{\"k0\":0," + keys(1024).substr(1), nullptr, "more than 1024 object keys"},
      {"keys of nested objects count together", "[" + keys(600) + "," + keys(600) + "]", nullptr,
       "more than 1024 object keys"},
      {"20,000 keys", keys(20'000), nullptr, "more than 1024 object keys"},
      {"32 MiB", "\"" + std::string((32u << 20) - 2, 'x') + "\"", nullptr, nullptr},
      {"over 32 MiB", "\"" + std::string((32u << 20) - 1, 'x') + "\"", nullptr, "request larger than 32 MiB"},
  };
  for (const auto& c : cases) {
    auto j = base::parse_json(c.text);
    EXPECT_EQ(j.ok(), !c.json_error) << c.what;
    if (c.json_error && !j.ok()) {
      EXPECT_NE(j.error().find(c.json_error), std::string::npos) << c.what << ": " << j.error();
    }
    auto r = base::parse_request(c.text);
    EXPECT_EQ(r.ok(), !c.request_error) << c.what;
    if (c.request_error && !r.ok()) {
      EXPECT_NE(r.error().find(c.request_error), std::string::npos) << c.what << ": " << r.error();
    }
  }
  // Every key of a large document is there.
  auto big = base::parse_json(keys(20'000));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->size(), 20'000u);
  EXPECT_EQ(big->begin().key(), "k0");
  EXPECT_EQ(big->at("k19999"), 0);
}

}  // namespace
}  // namespace kavo
