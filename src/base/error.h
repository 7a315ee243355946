// AppError: the error type of the AI, model, search and reject-metric code.
// It reaches the page only as its display text.
#pragma once

#include <string>
#include <system_error>

namespace kavo::base {

class AppError {
 public:
  enum class Kind { Database, Ai, Model, Download, Search, Io };

  static AppError Database(std::string t) { return {Kind::Database, std::move(t)}; }
  static AppError Ai(std::string t) { return {Kind::Ai, std::move(t)}; }
  static AppError Model(std::string t) { return {Kind::Model, std::move(t)}; }
  static AppError Download(std::string t) { return {Kind::Download, std::move(t)}; }
  static AppError Search(std::string t) { return {Kind::Search, std::move(t)}; }
  // The payload is the I/O error's own text.
  static AppError Io(const std::error_code& ec) { return {Kind::Io, ec.message()}; }
  static AppError Io(std::string t) { return {Kind::Io, std::move(t)}; }

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }

  // "database error: …", "AI error: …", "model error: …", "download error: …",
  // "search error: …" or "io error: …".
  std::string to_string() const;

 private:
  AppError(Kind k, std::string p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  std::string payload_;
};

}  // namespace kavo::base

namespace kavo { using base::AppError; }
