#include "base/json_parse.h"

#include <limits>
#include <unordered_map>
#include <vector>

namespace kavo::base {
namespace {

// Builds the tree from the library's event parser. The library's own tree
// builder inserts each key through the ordered object's linear search, so an
// object of n keys costs n^2/2 string comparisons (100,000 keys: most of a
// minute); here each open object keeps a hash index of its keys instead.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::size_t max_keys) : max_keys_(max_keys) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    if (++keys_ > max_keys_) {
      failure_ = "more than " + std::to_string(max_keys_) + " object keys";
      return false;
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    if (failure_.empty()) failure_ = "not valid JSON";
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& failure() const { return failure_; }

 private:
  struct Open {
    Json* value;
    std::unordered_map<std::string, std::size_t> index;  // key -> place, objects only
  };

  // Where the next value goes: the root, the end of the open array, or the
  // open object's slot of the last key (a repeated key's earlier slot).
  Json* slot() {
    if (stack_.empty()) return &root_;
    Open& top = stack_.back();
    if (top.value->is_array()) {
      auto& items = top.value->get_ref<Json::array_t&>();
      items.emplace_back();
      return &items.back();
    }
    auto& items = static_cast<Json::object_t::Container&>(top.value->get_ref<Json::object_t&>());
    auto [it, added] = top.index.try_emplace(key_, items.size());
    if (added) {
      items.emplace_back(std::move(key_), Json());
      return &items.back().second;
    }
    return &items[it->second].second;
  }

  bool put(Json v) {
    *slot() = std::move(v);
    return true;
  }

  bool open(Json empty) {
    if (stack_.size() >= std::size_t(kJsonMaxDepth)) {
      failure_ = "JSON nested deeper than " + std::to_string(kJsonMaxDepth) + " levels";
      return false;
    }
    Json* at = slot();
    *at = std::move(empty);
    stack_.push_back({at, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Open> stack_;
  std::string key_;
  std::size_t keys_ = 0;
  std::size_t max_keys_;
  std::string failure_;
};

Result<Json> parse_with(std::string_view text, std::size_t max_keys) {
  TreeBuilder builder(max_keys);
  if (!Json::sax_parse(text, &builder)) return Err(builder.failure());
  return builder.take();
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  return parse_with(text, std::numeric_limits<std::size_t>::max());
}

Result<Json> parse_request(std::string_view text) {
  if (text.size() > kRequestMaxBytes)
    return Err("request larger than " + std::to_string(kRequestMaxBytes >> 20) + " MiB");
  return parse_with(text, kRequestMaxKeys);
}

}  // namespace kavo::base
