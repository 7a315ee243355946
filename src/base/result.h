// Result<T, E>: a value or an error, carried by value. Most store and command
// functions use the default error type, the error text shown to the page.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kavo::base {

template <class E>
struct Unexpected {
  E error;
};

// Err("text") or Err(AppError::Ai(...)): the error side of a Result.
template <class E>
Unexpected<std::decay_t<E>> Err(E&& e) {
  return {std::forward<E>(e)};
}
inline Unexpected<std::string> Err(const char* e) { return {std::string(e)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<E, U>>>
  Result(Unexpected<U> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}
  template <class... A, class = std::enable_if_t<std::is_constructible_v<T, A...>>>
  explicit Result(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // By value: a reference into a temporary Result would dangle, as in
  // `for (auto& x : *make_list())`.
  T value() && { return std::get<0>(std::move(v_)); }
  const E& error() const { return std::get<1>(v_); }
  E& error() { return std::get<1>(v_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

// Success or an error, with no value.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class U, class = std::enable_if_t<std::is_constructible_v<E, U>>>
  Result(Unexpected<U> e) : err_(E(std::move(e.error))), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return err_; }
  E& error() { return err_; }

 private:
  E err_{};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace kavo::base

// The vocabulary of every layer, named without a prefix everywhere.
namespace kavo { using base::Err; using base::Result; using base::Status; using base::Unexpected; }

// Propagates the error of a Result expression out of the enclosing function.
#define KAVO_TRY(expr)                                                             \
  do {                                                                             \
    auto kavo_try_r_ = (expr);                                                     \
    if (!kavo_try_r_.ok()) return ::kavo::base::Err(std::move(kavo_try_r_.error())); \
  } while (0)

// Declares `decl` from the value of a Result expression, or propagates its
// error out of the enclosing function:
//   KAVO_TRY_ASSIGN(auto rows, db.get_all_files());
//   KAVO_TRY_ASSIGN(const Json args, parse(body));
// `decl` may also name an existing object, which is assigned the value:
//   KAVO_TRY_ASSIGN(s->pattern, Pattern::regex(expr));
// It expands to more than one statement: never the sole body of an unbraced if.
#define KAVO_TRY_ASSIGN(decl, ...) \
  KAVO_TRY_ASSIGN_IMPL_(KAVO_TRY_CONCAT_(kavo_try_v_, __LINE__), decl, __VA_ARGS__)
#define KAVO_TRY_ASSIGN_IMPL_(tmp, decl, ...)                           \
  auto tmp = (__VA_ARGS__);                                              \
  if (!tmp.ok()) return ::kavo::base::Err(std::move(tmp.error()));       \
  decl = std::move(tmp).value()
#define KAVO_TRY_CONCAT_(a, b) KAVO_TRY_CONCAT_INNER_(a, b)
#define KAVO_TRY_CONCAT_INNER_(a, b) a##b
