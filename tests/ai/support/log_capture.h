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
    base::log_ring_reset_for_testing();
    base::log_ring_init();
    base::log_install();
  }
  // Lines oldest first.
  std::vector<std::string> lines() const {
    auto v = base::log_snapshot(base::kLogRingCapacity);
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
