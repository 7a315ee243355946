// The one thing a subsystem may do to the page: send it an event. The
// application handle implements it; subsystems and their tests take an
// EventSink& and never see the shell.
#pragma once

#include <string>

#include "base/json.h"

namespace kavo::base {

class EventSink {
 public:
  virtual ~EventSink() = default;

  // Sends `event` with `payload` to the page. Safe from any thread; the
  // sink must outlive every task that holds it (the shell's handle lives
  // for the process).
  virtual void emit(const std::string& event, const Json& payload) = 0;
};

}  // namespace kavo::base
