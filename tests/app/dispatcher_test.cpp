#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/logbuf.h"
#include "runtime/background.h"
#include "store/db.h"
#include "app/support/call.h"
#include "support/test_state.h"
#include "support/wait.h"

namespace kavo {
namespace {

using test::call;
using test::FakeApp;

// The page reaches the back end only by command name: a row renamed or
// dropped from the table would leave the page's call unanswered.
TEST(DispatcherNames, EveryCommandThePageCallsIsInTheTableOnce) {
  const auto names = app::command_names();
  std::set<std::string> table;
  for (const auto& n : names) EXPECT_TRUE(table.insert(n).second) << "twice in the table: " << n;

  const char* src = std::getenv("KAVO_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "KAVO_SOURCE_DIR names the source tree";
  const std::regex call(R"(invoke\(\s*['"]([A-Za-z_0-9]+)['"])");
  std::set<std::string> called;
  for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::path(src) / "ui")) {
    if (e.path().extension() != ".js") continue;
    std::ifstream in(e.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m) called.insert((*m)[1]);
  }
  ASSERT_FALSE(called.empty()) << "no invoke('...') call found under ui/";
  for (const auto& n : called) EXPECT_TRUE(table.count(n)) << "the page calls " << n << ", which no row answers";
}

// Every command answers from a worker thread, so that the shell's main loop,
// which calls dispatch_command, goes on drawing and answering meanwhile;
// only these stay on the main loop, for the reason their row gives.
TEST(Dispatch, OnlyTheListedCommandsAnswerOnTheCallingThread) {
  static const std::set<std::string> main_loop = {
      "get_logs",       "get_file_tags",      "update_tags",  "set_rating",    "get_setting",
      "set_setting",    "set_debug_mode",     "report_js_event", "update_description", "restart_app",
      "process_file",   "get_ai_status",      "set_ai_provider", "retry_models",
  };
  std::set<std::string> listed;
  for (const auto& m : app::main_loop_commands()) {
    listed.insert(m.name);
    EXPECT_FALSE(m.why.empty()) << m.name << " stays on the main loop without a reason";
  }
  EXPECT_EQ(listed, main_loop);

  // The state and the handle outlive the test: scans and folder changes
  // leave watchers and passes behind that use both.
  static auto* ts = new test::TestState();
  FakeApp& app = test::lasting_fake_app();
  // Arguments that decode, so that most commands run their body (or fail in
  // it) on the thread they run on; the others answer their decoding error
  // there.
  static const std::map<std::string, Json> args = {
      {"add_folder", Json{{"path", "/nonexistent-kavo-dir"}}},
      {"get_thumbnail", Json{{"path", "/nonexistent-kavo-dir/a.jpg"}}},
      {"report_renderer", Json{{"renderer", "r"}}},
      {"search", Json{{"query", "cat"}, {"mode", "semantic"}}},
      {"search_description", Json{{"query", "cat"}}},
      {"add_custom_tag", Json{{"name", "cat"}, {"threshold", 0.2}}},
      {"delete_custom_tag", Json{{"id", 1}}},
      {"add_tags_to_files", Json{{"fileIds", {1, 2}}, {"tags", {"a"}}}},
      {"clear_tags_from_files", Json{{"fileIds", {1, 2}}}},
      {"toggle_color_tag", Json{{"fileIds", {1, 2}}, {"color", "red"}}},
      {"set_rating_files", Json{{"fileIds", {1, 2}}, {"rating", 3}}},
      {"delete_files", Json{{"fileIds", {424242}}}},
      {"export_files", Json{{"fileIds", {424242}}, {"destDir", "/nonexistent-kavo-dir"}}},
      {"remove_folder", Json{{"id", 424242}}},
  };
  for (const auto& name : app::command_names()) {
    if (main_loop.count(name)) continue;
    SCOPED_TRACE(name);
    auto promise = std::make_shared<std::promise<std::pair<std::string, std::thread::id>>>();
    auto answer = promise->get_future();
    auto it = args.find(name);
    ASSERT_TRUE(app::dispatch_command(ts->state, app, name, it == args.end() ? Json::object() : it->second,
                                      [promise](Result<app::Answer> r) {
                                        promise->set_value({r.ok() ? "" : r.error(), std::this_thread::get_id()});
                                      }));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto [error, thread] = answer.get();
    EXPECT_EQ(error.find("invalid argument"), std::string::npos) << error;
    EXPECT_NE(thread, std::this_thread::get_id()) << "answered on the calling thread";
  }
  runtime::wait_background_idle(std::chrono::seconds(30));
}

// A shell whose main loop is the test's thread: run_on_main queues the job
// and the test runs the queue.
class LoopApp : public FakeApp {
 public:
  void run_on_main(std::function<void()> fn) override { (void)tx_.try_send(std::move(fn)); }
  // Runs queued jobs until `done` holds; false when none came for 30 s.
  bool run_until(const std::function<bool()>& done) {
    while (!done()) {
      auto job = rx_.recv_for(std::chrono::seconds(30));
      if (!job) return false;
      (*job)();
    }
    return true;
  }

 private:
  std::pair<runtime::Sender<std::function<void()>>, runtime::Receiver<std::function<void()>>> ch_ =
      runtime::channel<std::function<void()>>(100000);
  runtime::Sender<std::function<void()>>& tx_ = ch_.first;
  runtime::Receiver<std::function<void()>>& rx_ = ch_.second;
};

// The shell hands the page's argument text over unparsed: it is parsed on a
// worker, whatever the command; a main-loop command then runs on the main
// loop, never inside the call that handed it over.
TEST(DispatchText, ArgumentsAreParsedOnAWorker) {
  test::TestState ts;
  LoopApp app;
  static const struct {
    const char* command;
    const char* text;
    const char* error;  // part of the rejection, or "" for an answer
    bool on_main;       // answered on the main loop
  } cases[] = {
      {"get_setting", "{\"key\": ", "the arguments are not JSON", false},
      {"get_photos", "[", "the arguments are not JSON", false},
      {"set_rating", "{\"fileId\": \"x\"", "the arguments are not JSON", false},
      {"get_setting", "{\"key\": 5}", "invalid argument \"key\"", true},
      {"get_setting", "{\"key\": \"absent\"}", "", true},
      {"get_logs", "", "", true},
      {"get_folders", "{}", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.text);
    struct Seen {
      std::mutex m;
      bool answered = false;
      std::string error;
      std::thread::id thread;
    };
    auto seen = std::make_shared<Seen>();
    ASSERT_TRUE(app::dispatch_command_text(ts.state, app, c.command, c.text, [seen](Result<app::Answer> r) {
      std::lock_guard g(seen->m);
      seen->answered = true;
      seen->error = r.ok() ? "" : r.error();
      seen->thread = std::this_thread::get_id();
    }));
    auto answered = [&] {
      std::lock_guard g(seen->m);
      return seen->answered;
    };
    if (c.on_main) {
      EXPECT_FALSE(answered()) << "answered inside the call";
      ASSERT_TRUE(app.run_until(answered));
    } else {
      ASSERT_TRUE(test::wait_until(answered, "the answer"));
    }
    std::lock_guard g(seen->m);
    if (*c.error) {
      EXPECT_NE(seen->error.find(c.error), std::string::npos) << seen->error;
    } else {
      EXPECT_EQ(seen->error, "");
    }
    EXPECT_EQ(seen->thread == std::this_thread::get_id(), c.on_main);
  }
}

// Main-loop commands keep the order of their calls though their text is
// parsed on a worker: the last of many quick settings is the one kept, even
// when every other call carries a long text that takes longer to parse.
TEST(DispatchText, MainLoopCommandsAnswerInTheOrderOfTheirCalls) {
  test::TestState ts;
  LoopApp app;
  constexpr int kCalls = 60;
  const std::string pad(1 << 20, 'x');
  std::vector<int> order;
  for (int i = 0; i < kCalls; ++i) {
    const std::string text =
        fmt::format(R"({{"key": "k", "value": "{}", "unused": "{}"}})", i, i % 2 ? "" : pad);
    ASSERT_TRUE(app::dispatch_command_text(ts.state, app, "set_setting", text,
                                           [&order, i](Result<app::Answer>) { order.push_back(i); }));
  }
  ASSERT_TRUE(app.run_until([&] { return order.size() == kCalls; }));
  std::vector<int> expected(kCalls);
  for (int i = 0; i < kCalls; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  auto kept = ts.state->db->get_setting("k");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value(), std::optional<std::string>(std::to_string(kCalls - 1)));
}

// However its arguments fail, every command answers (restart_app never does:
// it ends the process).
TEST(Dispatch, EveryCommandAnswersACallWithoutArguments) {
  test::TestState ts;
  FakeApp app;
  for (const auto& n : app::command_names()) {
    if (n == "restart_app") continue;
    auto r = call(ts.state, app, n, Json::object());
    EXPECT_TRUE(r.has_value()) << n;
  }
  runtime::wait_background_idle(std::chrono::seconds(30));
}

TEST(DispatcherNames, MatchIsExactAndCaseSensitive) {
  FakeApp app;
  for (const char* n : {"Get_logs", "get_logs ", " get_logs", "getLogs", "", "get_log"})
    EXPECT_FALSE(call(nullptr, app, n, Json::object()).has_value()) << n;
  EXPECT_TRUE(call(nullptr, app, "get_logs", Json::object()).has_value());
}

// Decoding runs before any command: these calls either fail to decode (the
// rejection names the command and the key) or reach a command that needs no
// library (a pending stub, a validation or a diagnostic command).
struct DecodeCase {
  const char* command;
  const char* args;
  const char* bad_key;  // nullptr: decoding succeeds
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.command << " " << c.args; }

// One library for every case: opening one per case would dominate the run.
class Decoding : public ::testing::TestWithParam<DecodeCase> {
 protected:
  static void SetUpTestSuite() { ts = new test::TestState(); }
  static void TearDownTestSuite() {
    delete ts;
    ts = nullptr;
  }
  static test::TestState* ts;
};
test::TestState* Decoding::ts = nullptr;

TEST_P(Decoding, RejectsNamingCommandAndKeyOrRuns) {
  const auto& c = GetParam();
  FakeApp app;
  auto r = call(ts->state, app, c.command, Json::parse(c.args));
  ASSERT_TRUE(r.has_value());
  bool decode_error = !r->ok() && r->error().find("argument") != std::string::npos &&
                      r->error().rfind(std::string("command ") + c.command + ":", 0) == 0;
  if (c.bad_key) {
    ASSERT_TRUE(decode_error) << (r->ok() ? r->value().dump() : r->error());
    EXPECT_NE(r->error().find(std::string("\"") + c.bad_key + "\""), std::string::npos) << r->error();
  } else {
    EXPECT_FALSE(decode_error) << r->error();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Decoding,
    ::testing::Values(
        // i64
        DecodeCase{"remove_folder", R"({"id": 9223372036854775807})", nullptr},
        DecodeCase{"remove_folder", R"({"id": -9223372036854775808})", nullptr},
        DecodeCase{"remove_folder", R"({"id": 9223372036854775808})", "id"},
        DecodeCase{"remove_folder", R"({"id": 1.5})", "id"},
        DecodeCase{"remove_folder", R"({"id": 1.0})", "id"},
        DecodeCase{"remove_folder", R"({"id": "1"})", "id"},
        DecodeCase{"remove_folder", R"({"id": null})", "id"},
        DecodeCase{"remove_folder", R"({})", "id"},
        DecodeCase{"remove_folder", R"({"Id": 1})", "id"},
        // unsigned
        DecodeCase{"get_logs", R"({"limit": 18446744073709551615})", nullptr},
        DecodeCase{"get_logs", R"({"limit": 0})", nullptr},
        DecodeCase{"get_logs", R"({"limit": -1})", "limit"},
        DecodeCase{"get_logs", R"({"limit": "5"})", "limit"},
        DecodeCase{"get_logs", R"({"limit": null})", nullptr},
        DecodeCase{"get_logs", R"({})", nullptr},
        // f64
        DecodeCase{"add_custom_tag", R"({"name": "cat", "threshold": 0.25})", nullptr},
        DecodeCase{"add_custom_tag", R"({"name": "cat", "threshold": 1})", nullptr},
        DecodeCase{"add_custom_tag", R"({"name": "cat", "threshold": "0.2"})", "threshold"},
        DecodeCase{"add_custom_tag", R"({"threshold": 0.2})", "name"},
        // bool
        DecodeCase{"set_debug_mode", R"({"enabled": "true"})", "enabled"},
        DecodeCase{"set_debug_mode", R"({"enabled": 1})", "enabled"},
        DecodeCase{"set_debug_mode", R"({})", "enabled"},
        // text
        DecodeCase{"reveal_in_folder", R"({"path": "/a"})", nullptr},
        DecodeCase{"reveal_in_folder", R"({"path": 5})", "path"},
        DecodeCase{"report_js_event", R"({"kind": "error"})", "message"},
        DecodeCase{"report_js_event", R"({"kind": "error", "message": "x", "extra": 1})", nullptr},
        // lists
        DecodeCase{"delete_files", R"({"fileIds": []})", nullptr},
        DecodeCase{"delete_files", R"({"fileIds": [1, 2, -3]})", nullptr},
        DecodeCase{"delete_files", R"({"fileIds": [1, "2"]})", "fileIds"},
        DecodeCase{"delete_files", R"({"fileIds": 1})", "fileIds"},
        DecodeCase{"add_tags_to_files", R"({"fileIds": [], "tags": ["a", 1]})", "tags"},
        DecodeCase{"add_tags_to_files", R"({"fileIds": [], "tags": []})", nullptr},
        // the first bad argument wins; later ones are not examined
        DecodeCase{"set_rating", R"({})", "fileId"},
        DecodeCase{"set_rating", R"({"fileId": 1})", "rating"},
        DecodeCase{"export_files", R"({"fileIds": "x", "destDir": 3})", "fileIds"},
        // DupScope
        DecodeCase{"find_duplicates", R"({})", nullptr},
        DecodeCase{"find_duplicates", R"({"scope": null})", nullptr},
        DecodeCase{"find_duplicates", R"({"scope": {"folder_id": 1, "path": "/p"}})", nullptr},
        DecodeCase{"find_duplicates", R"({"scope": [1, "/p"]})", nullptr},
        DecodeCase{"find_duplicates", R"({"scope": [1]})", "scope"},
        DecodeCase{"find_duplicates", R"({"scope": [1, "/p", 3]})", "scope"},
        DecodeCase{"find_duplicates", R"({"scope": {"path": "/p"}})", "scope"},
        DecodeCase{"find_duplicates", R"({"scope": {"folder_id": "1", "path": "/p"}})", "scope"},
        DecodeCase{"find_duplicates", R"({"scope": "x"})", "scope"},
        // optional list
        DecodeCase{"run_ai_tagging", R"({"tagIds": null})", nullptr},
        DecodeCase{"run_ai_tagging", R"({"tagIds": [1]})", nullptr},
        DecodeCase{"run_ai_tagging", R"({"tagIds": [null]})", "tagIds"}));

// Every path argument from the page is refused at decoding when the system
// would see another path than the one given (a NUL byte ends it there) or
// would resolve it against the working directory; no command runs.
TEST(Decoding, PathArgumentsRefuseNulEmptyAndRelativePaths) {
  test::TestState ts;
  FakeApp app;
  struct Command {
    const char* name;
    const char* key;
    Json args;  // the other arguments
  } commands[] = {
      {"add_folder", "path", Json::object()},
      {"export_files", "destDir", Json{{"fileIds", {1}}}},
      {"get_thumbnail", "path", Json::object()},
      {"reveal_in_folder", "path", Json::object()},
      {"set_wallpaper", "path", Json::object()},
  };
  const std::string dir = ts.dir.path().string();
  struct Bad {
    std::string path, why;
  } bads[] = {
      {dir + std::string("\0/etc", 5), "a path may not contain a NUL byte"},
      {std::string("\0", 1), "a path may not contain a NUL byte"},
      {"", "expected a path, got an empty string"},
      {"photos/a.jpg", "expected an absolute path, got \"photos/a.jpg\""},
      {"../../../../etc/x", "expected an absolute path, got \"../../../../etc/x\""},
  };
  for (const auto& c : commands) {
    for (const auto& b : bads) {
      Json args = c.args;
      args[c.key] = b.path;
      auto r = call(ts.state, app, c.name, args);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->ok() ? "ok: " + r->value().dump() : r->error(),
                fmt::format("command {}: invalid argument \"{}\": {}", c.name, c.key, b.why))
          << c.name << " " << Json(b.path).dump();
    }
  }
  auto folders = ts.state->db->get_folders();
  ASSERT_TRUE(folders.ok());
  EXPECT_TRUE(folders->empty());
}

TEST(Decoding, DupScopeObjectNamesTheMissingField) {
  FakeApp app;
  auto r = call(nullptr, app, "find_duplicates", Json::parse(R"({"scope": {"path": "/p"}})"));
  ASSERT_TRUE(r && !r->ok());
  EXPECT_NE(r->error().find("missing field `folder_id`"), std::string::npos) << r->error();
}

TEST(Decoding, ArgumentsThatAreNotAnObjectCountAsAbsent) {
  FakeApp app;
  auto r = call(nullptr, app, "get_logs", Json::array({1, 2}));
  ASSERT_TRUE(r && r->ok());
  r = call(nullptr, app, "reveal_in_folder", Json(nullptr));
  ASSERT_TRUE(r && !r->ok());
  EXPECT_NE(r->error().find("\"path\""), std::string::npos);
}

TEST(Dispatch, SyncCommandsAnswerBeforeReturningOnTheCallingThread) {
  FakeApp app;
  std::thread::id answered_on;
  bool answered = false;
  ASSERT_TRUE(app::dispatch_command(nullptr, app, "report_js_event", Json{{"kind", "k"}, {"message", "m"}},
                               [&](Result<app::Answer> r) {
                                 answered = r.ok() && std::get<Json>(*r).is_null();
                                 answered_on = std::this_thread::get_id();
                               }));
  EXPECT_TRUE(answered);
  EXPECT_EQ(answered_on, std::this_thread::get_id());
}

TEST(Dispatch, AsyncCommandsDecodeAndAnswerOnAWorker) {
  FakeApp app;
  auto promise = std::make_shared<std::promise<std::pair<std::string, std::thread::id>>>();
  ASSERT_TRUE(app::dispatch_command(nullptr, app, "delete_custom_tag", Json{{"id", "x"}},
                               [promise](Result<app::Answer> r) {
                                 promise->set_value({r.ok() ? "" : r.error(), std::this_thread::get_id()});
                               }));
  auto [error, thread] = promise->get_future().get();
  EXPECT_NE(error.find("\"id\""), std::string::npos) << error;
  EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(GetLogs, LimitIsCappedAndDefaultsTo200) {
  base::log_ring_reset_for_testing();
  base::log_ring_init();
  for (int i = 0; i < 450; ++i) base::log_ring_push("line " + std::to_string(i));
  FakeApp app;
  struct Case {
    Json args;
    std::size_t lines;
  } cases[] = {{Json::object(), 200}, {Json{{"limit", nullptr}}, 200}, {Json{{"limit", 0}}, 0},
               {Json{{"limit", 5}}, 5}, {Json{{"limit", 5000}}, 450}};
  for (const auto& c : cases) {
    auto r = call(nullptr, app, "get_logs", c.args);
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(r->value().size(), c.lines) << c.args.dump();
  }
  auto newest = call(nullptr, app, "get_logs", Json{{"limit", 1}});
  EXPECT_EQ((*newest)->at(0), "line 449");
}

}  // namespace
}  // namespace kavo
