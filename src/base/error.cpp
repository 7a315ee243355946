#include "base/error.h"

namespace kavo::base {

std::string AppError::to_string() const {
  switch (kind_) {
    case Kind::Database: return "database error: " + payload_;
    case Kind::Ai: return "AI error: " + payload_;
    case Kind::Model: return "model error: " + payload_;
    case Kind::Download: return "download error: " + payload_;
    case Kind::Search: return "search error: " + payload_;
    case Kind::Io: return "io error: " + payload_;
  }
  return payload_;
}

}  // namespace kavo::base
