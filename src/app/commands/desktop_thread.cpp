#include "app/commands/desktop_thread.h"

#include <gio/gio.h>

#include <future>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "base/thread_annotations.h"
#include "runtime/runtime.h"

namespace kavo::app {
namespace {

struct DesktopContext {
  base::Mutex m;
  GMainContext* context GUARDED_BY(m) = nullptr;  // never freed: the thread runs for the process
};

// Null when no thread could be made; a later call tries again.
GMainContext* desktop_context() {
  static DesktopContext d;
  base::MutexLock g(d.m);
  if (d.context) return d.context;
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
  d.context = made;
  return made;
}

struct Call {
  std::function<Result<Json>()> body;
  std::promise<Result<Json>> answer;
};

gboolean run_call(gpointer data) {
  auto* call = static_cast<Call*>(data);
  try {
    call->answer.set_value(call->body());
  } catch (const std::bad_alloc&) {
    call->answer.set_value(Err(std::string(runtime::kShortOfMemoryText)));
  } catch (const std::exception& e) {
    call->answer.set_value(Err(std::string(e.what())));
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

Result<Json> on_desktop_thread(std::function<Result<Json>()> body) {
  GMainContext* context = desktop_context();
  if (!context) return Err(std::string(runtime::kShortOfMemoryText));
  Call call{std::move(body), {}};
  auto answer = call.answer.get_future();
  // The caller waits below, so `call` outlives the source.
  g_main_context_invoke(context, run_call, &call);
  return answer.get();
}

}  // namespace kavo::app
