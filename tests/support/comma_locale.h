// LC_NUMERIC switched to a decimal-comma locale for one scope, as GTK sets
// it from the environment, and restored after. scripts/setup generates
// de_DE.UTF-8; a machine without it fails the test rather than skipping it.
#pragma once

#include <clocale>
#include <string>

namespace kavo::test {

class CommaLocale {
 public:
  CommaLocale() {
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    saved_ = old ? old : "C";
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
      if (std::setlocale(LC_NUMERIC, name)) break;
    const std::lconv* conv = std::localeconv();
    active_ = conv && conv->decimal_point && std::string(conv->decimal_point) == ",";
  }
  ~CommaLocale() { std::setlocale(LC_NUMERIC, saved_.c_str()); }
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  // Whether the decimal point is now a comma.
  bool active() const { return active_; }

 private:
  std::string saved_;
  bool active_ = false;
};

}  // namespace kavo::test
