// Reads what the code under test logged, through the log ring.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/logbuf.h"

namespace kavo::test {

class LogCapture {
 public:
  LogCapture() {
    logbuf::testing::reset();
    logbuf::init();
    log::install();
  }
  // Lines oldest first.
  std::vector<std::string> lines() const {
    auto v = logbuf::snapshot(logbuf::kCapacity);
    std::reverse(v.begin(), v.end());
    return v;
  }
  bool contains(const std::string& part) const { return count(part) > 0; }
  int count(const std::string& part) const {
    int n = 0;
    for (const auto& l : lines()) n += l.find(part) != std::string::npos;
    return n;
  }
};

}  // namespace kavo::test
