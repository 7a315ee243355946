#include "app/commands/desktop_thread.h"

#include <gio/gio.h>

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/thread_annotations.h"
#include "runtime/runtime.h"

namespace kavo::app {
namespace {

// Null when no thread could be made; a later call tries again.
GMainContext* desktop_context() {
  static auto* m = new base::Mutex;  // never destroyed: callers may run up to _Exit
  static GMainContext* context = nullptr;  // never freed: the thread runs for the process
  base::MutexLock g(*m);
  if (context) return context;
  GMainContext* made = g_main_context_new();
  try {
    std::thread([made] {
      g_main_context_push_thread_default(made);
      GMainLoop* loop = g_main_loop_new(made, FALSE);
      g_main_loop_run(loop);  // never quits
    }).detach();
  } catch (const std::system_error&) {
    g_main_context_unref(made);
    return nullptr;
  }
  context = made;
  return context;
}

// One call's meeting point, shared by the caller and the desktop thread:
// whichever leaves last frees it.
struct Pending {
  base::Mutex m;
  base::CondVar cv;
  std::optional<Result<Json>> answer GUARDED_BY(m);
  bool abandoned GUARDED_BY(m) = false;  // the caller's limit passed

  void answer_with(Result<Json> r) {
    {
      base::MutexLock g(m);
      if (answer || abandoned) return;
      answer = std::move(r);
    }
    cv.notify_all();
  }
};

struct Call {
  std::function<void(DesktopDone)> start;
  std::shared_ptr<Pending> pending;
};

gboolean run_call(gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  auto pending = call->pending;
  {
    base::MutexLock g(pending->m);
    if (pending->abandoned) return G_SOURCE_REMOVE;  // its caller has gone: never started
  }
  try {
    call->start([pending](Result<Json> r) { pending->answer_with(std::move(r)); });
  } catch (const std::bad_alloc&) {
    pending->answer_with(Err(std::string(runtime::kShortOfMemoryText)));
  } catch (const std::exception& e) {
    pending->answer_with(Err(std::string(e.what())));
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

Result<Json> on_desktop_thread_async(std::function<void(DesktopDone)> start, std::chrono::milliseconds limit) {
  GMainContext* context = desktop_context();
  if (!context) return Err(std::string(runtime::kShortOfMemoryText));
  auto pending = std::make_shared<Pending>();
  g_main_context_invoke(context, run_call, new Call{std::move(start), pending});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  base::MutexLock g(pending->m);
  while (!pending->answer) {
    if (!pending->cv.wait_until(pending->m, deadline) && !pending->answer) {
      pending->abandoned = true;
      return Err(kDesktopNoAnswerText);
    }
  }
  return std::move(*pending->answer);
}

Result<Json> on_desktop_thread(std::function<Result<Json>()> body, std::chrono::milliseconds limit) {
  return on_desktop_thread_async([body = std::move(body)](const DesktopDone& done) { done(body()); }, limit);
}

}  // namespace kavo::app
