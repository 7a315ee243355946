#include "app/dispatcher.h"

#include <array>
#include <deque>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/asset_scope.h"
#include "app/commands/commands.h"
#include "base/json_parse.h"
#include "base/page_path.h"
#include "base/thread_annotations.h"
#include "runtime/runtime.h"

namespace kavo::app {
namespace {

// ---- argument decoding ----
//
// Each decoder reads one JSON value into one argument type or says what was
// wrong with it; the caller adds the command and the key.

using Texts = app::Texts;
using Ids = app::Ids;

const char* kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a floating-point number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

std::string expected(const char* what, const Json& v) {
  return fmt::format("expected {}, got {}", what, kind_of(v));
}

template <class T>
struct Decoder;

template <>
struct Decoder<std::int64_t> {
  static Result<std::int64_t> decode(const Json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Err(fmt::format("integer {} is out of the signed 64-bit range", u));
      return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return Err(expected("an integer", v));
  }
};

template <>
struct Decoder<std::uint64_t> {
  static Result<std::uint64_t> decode(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if (i < 0) return Err(fmt::format("expected a non-negative integer, got {}", i));
      return static_cast<std::uint64_t>(i);
    }
    return Err(expected("a non-negative integer", v));
  }
};

template <>
struct Decoder<double> {
  static Result<double> decode(const Json& v) {
    if (v.is_number()) return v.get<double>();
    return Err(expected("a number", v));
  }
};

template <>
struct Decoder<bool> {
  static Result<bool> decode(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return Err(expected("a boolean", v));
  }
};

template <>
struct Decoder<std::string> {
  static Result<std::string> decode(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return Err(expected("a string", v));
  }
};

// A path from the page. The system calls see a path only up to its first NUL
// byte, so a path holding one names another place than the one the checks
// and the library see; an empty or relative path would be resolved against
// the process's working directory. All three are refused here, before any
// command sees them. The page sends paths in their page form
// (base/page_path.h); `text` holds the bytes it stands for.
struct PathArg {
  std::string text;
};

template <>
struct Decoder<PathArg> {
  static Result<PathArg> decode(const Json& v) {
    KAVO_TRY_ASSIGN(std::string text, Decoder<std::string>::decode(v));
    if (text.empty()) return Err("expected a path, got an empty string");
    if (text.find('\0') != std::string::npos) return Err("a path may not contain a NUL byte");
    if (text.front() != '/') return Err(fmt::format("expected an absolute path, got \"{}\"", text));
    return PathArg{base::from_page_path(text)};
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static Result<std::vector<T>> decode(const Json& v) {
    if (!v.is_array()) return Err(expected("an array", v));
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto item = Decoder<T>::decode(v[i]);
      if (!item) return Err(fmt::format("element {}: {}", i, item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
};

// An object {"folder_id", "path"} or the two values as [folder_id, path].
template <>
struct Decoder<ingest::DupScope> {
  static Result<ingest::DupScope> decode(const Json& v) {
    const Json* id = nullptr;
    const Json* path = nullptr;
    if (v.is_object()) {
      auto it = v.find("folder_id");
      if (it == v.end()) return Err("missing field `folder_id`");
      id = &*it;
      auto jt = v.find("path");
      if (jt == v.end()) return Err("missing field `path`");
      path = &*jt;
    } else if (v.is_array()) {
      if (v.size() != 2)
        return Err(fmt::format("expected a two-element array, got {} elements", v.size()));
      id = &v[0];
      path = &v[1];
    } else {
      return Err(expected("an object or a two-element array", v));
    }
    auto folder_id = Decoder<std::int64_t>::decode(*id);
    if (!folder_id) return Err(fmt::format("field `folder_id`: {}", folder_id.error()));
    auto text = Decoder<std::string>::decode(*path);
    if (!text) return Err(fmt::format("field `path`: {}", text.error()));
    return ingest::DupScope{*folder_id, base::from_page_path(*text)};
  }
};

// Optional arguments: an absent key and null both give "no value".
template <class T>
struct Decoder<std::optional<T>> {
  static Result<std::optional<T>> decode(const Json& v) {
    if (v.is_null()) return std::optional<T>();
    KAVO_TRY_ASSIGN(T inner, Decoder<T>::decode(v));
    return std::optional<T>(std::move(inner));
  }
};

template <class T>
constexpr bool is_optional_v = false;
template <class T>
constexpr bool is_optional_v<std::optional<T>> = true;

// Looks `key` up in `args` and decodes it into `slot`; on failure writes the
// rejection text into `error`.
template <class T>
bool decode_arg(std::string_view command, const Json& args, const char* key,
                std::optional<T>& slot, std::string& error) {
  static const Json null_value;
  const Json* value = &null_value;
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) value = &*it;
  }
  bool absent = value == &null_value;
  if (absent && !is_optional_v<T>) {
    error = fmt::format("command {}: missing required argument \"{}\"", command, key);
    return false;
  }
  auto r = Decoder<T>::decode(*value);
  if (!r) {
    error = fmt::format("command {}: invalid argument \"{}\": {}", command, key, r.error());
    return false;
  }
  slot.emplace(std::move(*r));
  return true;
}

// Decodes every argument in table order, stopping at the first failure.
template <class... T, std::size_t... I>
Result<std::tuple<T...>> decode_args([[maybe_unused]] std::string_view command, [[maybe_unused]] const Json& args,
                                     [[maybe_unused]] const std::array<const char*, sizeof...(T)>& keys,
                                     std::index_sequence<I...>) {
  std::tuple<std::optional<T>...> slots;
  std::string error;
  bool ok = (decode_arg(command, args, keys[I], std::get<I>(slots), error) && ...);
  if (!ok) return Err(std::move(error));
  return std::tuple<T...>(std::move(*std::get<I>(slots))...);
}

// ---- the command table ----

// Where a command runs. Every command whose work grows with the library, the
// disk or the network runs on a worker, so the window never waits for it;
// the few left on the main loop say why in their row.
enum class Runs { Main, Worker };

// What the shell supplies beside the JSON arguments.
struct Ctx {
  const app::State& state;
  AppHandle& app;
};

struct Command {
  std::string_view name;
  Runs runs;
  std::function<Result<Answer>(const Ctx&, const Json&)> run;  // decode, then call
  std::string_view why_main;                                    // Runs::Main only
};

Result<Answer> as_answer(Json j) { return Answer(std::move(j)); }
template <class T>
Result<Answer> as_answer(Result<T> r) {
  if (!r) return Err(std::move(r.error()));
  return Answer(std::move(r).value());
}

// One row: the argument types as template arguments, their keys in the same
// order, and the call into the command function.
template <class... T, class F>
Command def(std::string_view name, Runs runs, std::array<const char*, sizeof...(T)> keys, F fn) {
  return Command{name, runs, [name, keys, fn](const Ctx& c, const Json& args) -> Result<Answer> {
                   KAVO_TRY_ASSIGN(auto decoded,
                                   decode_args<T...>(name, args, keys, std::index_sequence_for<T...>{}));
                   return std::apply([&](auto&&... a) -> Result<Answer> { return as_answer(fn(c, a...)); },
                                     std::move(decoded));
                 },
                 {}};
}

// A row that stays on the main loop, with the reason.
struct MainLoop {
  std::string_view why;
};
template <class... T, class F>
Command def(std::string_view name, MainLoop main, std::array<const char*, sizeof...(T)> keys, F fn) {
  Command c = def<T...>(name, Runs::Main, keys, fn);
  c.why_main = main.why;
  return c;
}

using I64 = std::int64_t;
using U64 = std::uint64_t;
using Text = std::string;
constexpr Runs Worker = Runs::Worker;
// Reasons of the rows that stay on the main loop.
constexpr MainLoop kOneRow{"one photo's row; answers in the order asked, so two quick edits land in order"};
constexpr MainLoop kOneValue{"one setting or status value; answers in the order asked"};
constexpr MainLoop kRing{"reads the bounded log ring or writes one log line"};
constexpr MainLoop kRestart{"runs the shell's exit clean-up and ends the process"};

const std::vector<Command>& table() {
  static const std::vector<Command> t = {
      // library and diagnostics
      def<std::optional<U64>>("get_logs", kRing, {"limit"},
                              [](const Ctx&, auto limit) { return Json(app::get_logs(limit)); }),
      def<std::optional<I64>, std::optional<U64>, std::optional<U64>>(
          "get_photos", Worker, {"folderId", "offset", "limit"},
          [](const Ctx& c, auto id, auto offset, auto limit) {
            return app::get_photos(c.state, id, offset, limit);
          }),
      def<>("get_folders", Worker, {}, [](const Ctx& c) { return app::get_folders(c.state); }),
      def<I64>("get_file_tags", kOneRow, {"fileId"},
               [](const Ctx& c, I64 id) { return app::get_file_tags(c.state, id); }),
      def<I64, Texts>("update_tags", kOneRow, {"fileId", "tags"},
                      [](const Ctx& c, I64 id, const Texts& t) { return app::update_tags(c.state, id, t); }),
      def<>("get_all_tags", Worker, {}, [](const Ctx& c) { return app::get_all_tags(c.state); }),
      def<Ids, Texts>("add_tags_to_files", Worker, {"fileIds", "tags"},
                      [](const Ctx& c, const Ids& ids, const Texts& t) {
                        return app::add_tags_to_files(c.state, ids, t);
                      }),
      def<Ids, std::optional<bool>>("clear_tags_from_files", Worker, {"fileIds", "keepColors"},
                                    [](const Ctx& c, const Ids& ids, std::optional<bool> keep) {
                                      return app::clear_tags_from_files(c.state, ids, keep.value_or(false));
                                    }),
      def<Ids, Text>("toggle_color_tag", Worker, {"fileIds", "color"},
                     [](const Ctx& c, const Ids& ids, const Text& color) {
                       return app::toggle_color_tag(c.state, ids, color);
                     }),
      def<I64, I64>("set_rating", kOneRow, {"fileId", "rating"},
                    [](const Ctx& c, I64 id, I64 r) { return app::set_rating(c.state, id, r); }),
      def<Ids, I64>("set_rating_files", Worker, {"fileIds", "rating"},
                    [](const Ctx& c, const Ids& ids, I64 r) { return app::set_rating_files(c.state, ids, r); }),
      def<>("get_lens_list", Worker, {}, [](const Ctx& c) { return app::get_lens_list(c.state); }),
      def<>("get_custom_tags", Worker, {}, [](const Ctx& c) { return app::get_custom_tags(c.state); }),
      def<Text>("get_setting", kOneValue, {"key"},
                [](const Ctx& c, const Text& k) { return app::get_setting(c.state, k); }),
      def<Text, Text>("set_setting", kOneValue, {"key", "value"},
                      [](const Ctx& c, const Text& k, const Text& v) { return app::set_setting(c.state, k, v); }),
      def<bool>("set_debug_mode", kOneValue, {"enabled"},
                [](const Ctx& c, bool on) { return app::set_debug_mode(c.state, on); }),
      def<Text, Text>("report_js_event", kRing, {"kind", "message"},
                      [](const Ctx&, const Text& k, const Text& m) { return app::report_js_event(k, m); }),
      // On a worker: the shell's first answer may probe the graphics stack.
      def<Text>("report_renderer", Worker, {"renderer"},
                [](const Ctx& c, const Text& r) { return app::report_renderer(c.app, r); }),
      def<Text>("search_description", Worker, {"query"},
                [](const Ctx& c, const Text& q) { return app::search_description(c.state, q); }),
      def<I64, Text>("update_description", kOneRow, {"id", "description"},
                     [](const Ctx& c, I64 id, const Text& d) { return app::update_description(c.state, id, d); }),
      // file commands
      def<Ids, PathArg>("export_files", Worker, {"fileIds", "destDir"},
                        [](const Ctx& c, const Ids& ids, const PathArg& d) {
                          return app::export_files(c.state, ids, d.text);
                        }),
      def<Ids>("delete_files", Worker, {"fileIds"},
               [](const Ctx& c, const Ids& ids) { return app::delete_files(c.state, ids); }),
      // Worker: a desktop call may wait on the session bus for seconds; it
      // runs on the desktop thread (commands/desktop_thread.h).
      def<PathArg>("reveal_in_folder", Worker, {"path"},
                   [](const Ctx& c, const PathArg& p) -> Result<Json> {
                     KAVO_TRY(app::file_in_scope(*c.state, p.text));
                     return app::reveal_in_folder(p.text);
                   }),
      def<PathArg>("set_wallpaper", Worker, {"path"},
                   [](const Ctx& c, const PathArg& p) -> Result<Json> {
                     KAVO_TRY(app::file_in_scope(*c.state, p.text));
                     return app::set_wallpaper(p.text);
                   }),
      def<>("restart_app", kRestart, {}, [](const Ctx& c) -> Result<Json> { app::restart_app(c.app); }),
      // update
      def<>("check_update", Worker, {}, [](const Ctx&) { return Json(app::check_update()); }),
      // ingest
      def<>("scan_folders", Worker, {}, [](const Ctx& c) { return app::scan_folders(c.state, c.app); }),
      def<I64>("remove_folder", Worker, {"id"}, [](const Ctx& c, I64 id) { return app::remove_folder(c.state, c.app, id); }),
      def<I64>("process_file", kOneRow, {"fileId"}, [](const Ctx& c, I64 id) { return app::process_file(c.state, id); }),
      def<PathArg>("add_folder", Worker, {"path"},
                   [](const Ctx& c, const PathArg& p) { return app::add_folder(c.state, c.app, p.text); }),
      def<>("get_folder_tree", Worker, {}, [](const Ctx& c) { return app::get_folder_tree(c.state); }),
      def<>("get_unwatched_folders", Worker, {}, [](const Ctx& c) { return app::get_unwatched_folders(c.state); }),
      def<>("compute_reject_metrics", Worker, {},
            [](const Ctx& c) { return app::compute_reject_metrics(c.state, c.app); }),
      def<PathArg>("get_thumbnail", Worker, {"path"},
                   [](const Ctx& c, const PathArg& p) { return app::get_thumbnail(c.state, p.text); }),
      def<>("clear_cache", Worker, {}, [](const Ctx& c) { return app::clear_cache(c.state); }),
      def<std::optional<ingest::DupScope>>("find_duplicates", Worker, {"scope"},
                                   [](const Ctx& c, const auto& s) { return app::find_duplicates(c.state, s); }),
      // AI
      def<>("get_ai_status", kOneValue, {}, [](const Ctx& c) { return app::get_ai_status(c.state); }),
      def<>("retry_models", kOneValue, {}, [](const Ctx& c) { return app::retry_models(c.state, c.app); }),
      def<Text>("set_ai_provider", kOneValue, {"provider"},
                [](const Ctx& c, const Text& p) { return app::set_ai_provider(c.state, p); }),
      def<Text, double>("add_custom_tag", Worker, {"name", "threshold"},
                        [](const Ctx& c, const Text& n, double t) { return app::add_custom_tag(c.state, n, t); }),
      def<I64>("delete_custom_tag", Worker, {"id"},
               [](const Ctx& c, I64 id) { return app::delete_custom_tag(c.state, id); }),
      def<>("clear_all_tags", Worker, {}, [](const Ctx& c) { return app::clear_all_tags(c.state); }),
      def<std::optional<Ids>>("run_ai_tagging", Worker, {"tagIds"},
                              [](const Ctx& c, const auto& ids) { return app::run_ai_tagging(c.state, ids); }),
      def<Text, Text>("search", Worker, {"query", "mode"},
                      [](const Ctx& c, const Text& q, const Text& m) { return app::search(c.state, q, m); }),
      def<Text>("search_files", Worker, {"query"},
                [](const Ctx& c, const Text& q) { return app::search_files(c.state, q); }),
  };
  return t;
}

const Command* find(std::string_view name) {
  for (const auto& c : table())
    if (c.name == name) return &c;
  return nullptr;
}

// A command that throws still answers its call (and leaves the loop alive);
// one short of memory or threads says so plainly.
Result<Answer> run_guarded(const Command& c, const Ctx& ctx, const Json& args) {
  try {
    return c.run(ctx, args);
  } catch (const std::bad_alloc&) {
    return Err(std::string(runtime::kShortOfMemoryText));
  } catch (const runtime::ShortOfThreads& e) {
    return Err(std::string(e.what()));
  } catch (const std::exception& e) {
    return Err(fmt::format("command {} failed: {}", c.name, e.what()));
  }
}

}  // namespace

bool dispatch_command(const std::shared_ptr<AppState>& state, AppHandle& app, std::string_view name,
                      const Json& args, Reply reply) {
  const Command* c = find(name);
  if (!c) return false;
  if (c->runs == Runs::Main) {
    reply(run_guarded(*c, Ctx{state, app}, args));
    return true;
  }
  // The task owns the call: its own references to the state and the arguments.
  try {
    runtime::spawn_worker([c, state, &app, args, reply] { reply(run_guarded(*c, Ctx{state, app}, args)); });
  } catch (const std::exception&) {  // no worker, or no memory for the task: the job never ran
    reply(Err(std::string(runtime::kShortOfMemoryText)));
  }
  return true;
}

namespace {

// The arguments as the page sent them, within a request's bounds; empty text
// is no arguments.
Result<Json> parse_args(const Command& c, const std::string& text) {
  if (text.empty()) return Json::object();
  auto parsed = base::parse_request(text);
  if (!parsed) return Err(fmt::format("command {}: the arguments are not JSON: {}", c.name, parsed.error()));
  return parsed;
}

// Parses the arguments of main-loop commands one call at a time on a thread
// of its own, in the order the calls came, and hands each call back to the
// main loop in that order: such commands keep their order while no text is
// parsed on the main loop, and they never wait for a free worker (long
// commands may hold every one).
class MainLane {
 public:
  MainLane() {
    runtime::spawn([this](const runtime::CancelToken&) { drain(); });
  }
  void push(std::function<void()> job) {
    {
      base::MutexLock g(m_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  [[noreturn]] void drain() {
    for (;;) {
      std::function<void()> job;
      {
        base::MutexLock g(m_);
        while (jobs_.empty()) cv_.wait(m_);
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (const std::exception&) {
        // Out of memory while parsing, say: the lane must go on serving.
      }
    }
  }
  base::Mutex m_;
  base::CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(m_);
};

MainLane& main_lane() {
  static auto* lane = new MainLane();  // never destroyed: a worker may drain it while the process exits
  return *lane;
}

}  // namespace

bool dispatch_command_text(const std::shared_ptr<AppState>& state, AppHandle& app, std::string_view name,
                           std::string args_text, Reply reply) {
  const Command* c = find(name);
  if (!c) return false;
  if (c->runs == Runs::Worker) {
    runtime::spawn_worker([c, state, &app, text = std::move(args_text), reply = std::move(reply)] {
      auto args = parse_args(*c, text);
      reply(args ? run_guarded(*c, Ctx{state, app}, *args) : Result<Answer>(Err(std::move(args.error()))));
    });
    return true;
  }
  main_lane().push([c, state, &app, text = std::move(args_text), reply = std::move(reply)]() mutable {
    auto args = parse_args(*c, text);
    if (!args) return reply(Err(std::move(args.error())));
    app.run_on_main([c, state, &app, args = std::move(*args), reply = std::move(reply)] {
      reply(run_guarded(*c, Ctx{state, app}, args));
    });
  });
  return true;
}

std::vector<std::string> command_names() {
  std::vector<std::string> out;
  for (const auto& c : table()) out.emplace_back(c.name);
  return out;
}

std::vector<MainLoopCommand> main_loop_commands() {
  std::vector<MainLoopCommand> out;
  for (const auto& c : table())
    if (c.runs == Runs::Main) out.push_back({std::string(c.name), std::string(c.why_main)});
  return out;
}

}  // namespace kavo::app
