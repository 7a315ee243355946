#include "host.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <httplib.h>
#include <fmt/format.h>

#include "base/json_parse.h"
#include "base/log.h"
#include "base/logbuf.h"
#include "base/page_path.h"
#include "app/app_dirs.h"
#include "app/app_state.h"
#include "front_end.h"
#include "reset.h"
#include "app/asset_scope.h"
#include "app/dispatcher.h"
#include "app/ort_locate.h"
#include "app/setup.h"
#include "ingest/inotify.h"
#include "runtime/memory.h"
#include "runtime/runtime.h"
#include "update/update.h"

namespace kavo::host {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> g_signalled{false};
void on_sigterm(int) { g_signalled.store(true); }

bool is_loopback_base(const std::string& base) {
  for (const char* prefix : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    std::string_view p = prefix;
    if (base.compare(0, p.size(), p) != 0) continue;
    if (base.size() == p.size() || base[p.size()] == ':' || base[p.size()] == '/') return true;
  }
  return false;
}

bool is_loopback_https(const std::string& base) {
  for (const char* prefix : {"https://127.0.0.1", "https://localhost", "https://[::1]"}) {
    std::string_view p = prefix;
    if (base.compare(0, p.size(), p) != 0) continue;
    if (base.size() == p.size() || base[p.size()] == ':' || base[p.size()] == '/') return true;
  }
  return false;
}

Result<ai::ModelSource> read_models(const std::string& file) {
  std::ifstream in(file);
  if (!in) return Err("--models: cannot read " + file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = base::parse_json(text);
  if (!parsed) return Err("--models: " + parsed.error() + ": " + file);
  const Json& j = *parsed;
  if (!j.is_object()) return Err("--models: not a JSON object: " + file);
  ai::ModelSource src;
  try {
    for (const auto& b : j.at("bases")) {
      const std::string base = b.get<std::string>();
      if (!is_loopback_https(base)) return Err("--models: bases must be loopback https addresses: " + base);
      src.bases.push_back(base);
    }
    for (const auto& f : j.at("files")) {
      src.files.push_back({f.at("name").get<std::string>(), f.at("url").get<std::string>(),
                           f.at("sha256").get<std::string>(), f.at("size").get<std::uint64_t>()});
    }
    src.extra_ca_file = j.value("ca_file", "");
  } catch (const Json::exception& e) {
    return Err(std::string("--models: ") + e.what());
  }
  if (src.bases.empty() || src.files.empty()) return Err("--models: needs files and bases");
  return src;
}

// The watches --watch-limit leaves; the rest fail as at the user's limit.
std::atomic<long> g_watches_left{0};
int add_watch_within_limit(int fd, const char* path, std::uint32_t mask) {
  if (g_watches_left.fetch_sub(1) <= 0) {
    errno = ENOSPC;
    return -1;
  }
  return ::inotify_add_watch(fd, path, mask);
}

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(base::json_text(body), "application/json");
}

void send_error(httplib::Response& res, const std::string& text, int status = 400) {
  send_json(res, status, Json{{"error", text}});
}

// Whether a Range request (none: the whole file) names a byte of a file of
// `size` bytes: "N-" and "N-M" from a start inside it, "-N" a suffix of at
// least one byte of a file that has one. Only such a request is served.
bool satisfiable(const httplib::Ranges& ranges, std::uintmax_t size) {
  if (ranges.empty()) return true;
  for (const auto& [first, last] : ranges) {
    if (first < 0 ? last > 0 && size > 0 : static_cast<std::uintmax_t>(first) < size) return true;
  }
  return false;
}

}  // namespace

Result<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--port") {
      auto v = value();
      if (!v) return Err("--port needs a value");
      char* end = nullptr;
      long port = std::strtol(v->c_str(), &end, 10);
      if (v->empty() || *end || port < 0 || port > 65535) return Err("--port: not a port: " + *v);
      o.port = static_cast<int>(port);
    } else if (arg == "--update-base") {
      auto v = value();
      if (!v) return Err("--update-base needs a value");
      if (!is_loopback_base(*v)) return Err("--update-base must be a loopback http address: " + *v);
      o.update_base = *v;
    } else if (arg == "--models") {
      auto v = value();
      if (!v) return Err("--models needs a value");
      KAVO_TRY_ASSIGN(o.models, read_models(*v));
    } else if (arg == "--gl-renderer") {
      auto v = value();
      if (!v) return Err("--gl-renderer needs a value");
      o.gl_renderer = v->empty() ? std::nullopt : v;
    } else if (arg == "--watch-limit") {
      auto v = value();
      if (!v) return Err("--watch-limit needs a value");
      char* end = nullptr;
      long n = std::strtol(v->c_str(), &end, 10);
      if (v->empty() || *end || n < 0) return Err("--watch-limit: not a count: " + *v);
      o.watch_limit = n;
    } else if (arg == "--ui-dir") {
      auto v = value();
      if (!v) return Err("--ui-dir needs a value");
      o.ui_dir = *v;
    } else {
      return Err("unknown option: " + arg);
    }
  }
  return o;
}

// ---- events ----

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe() {
  auto s = std::make_shared<Subscriber>();
  std::lock_guard<std::mutex> g(m_);
  subs_.push_back(s);
  return s;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& s) {
  std::lock_guard<std::mutex> g(m_);
  std::erase(subs_, s);
}

void EventHub::publish(const std::string& event, const Json& payload) {
  std::string record = fmt::format("event: {}\ndata: {}\n\n", event, base::json_text(payload));
  std::lock_guard<std::mutex> g(m_);
  for (auto& s : subs_) {
    {
      std::lock_guard<std::mutex> sg(s->m);
      s->records.push_back(record);
    }
    s->cv.notify_all();
  }
}

void EventHub::close_all() {
  std::lock_guard<std::mutex> g(m_);
  for (auto& s : subs_) {
    {
      std::lock_guard<std::mutex> sg(s->m);
      s->closed = true;
    }
    s->cv.notify_all();
  }
}

// ---- main loop ----

void MainLoop::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> g(m_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void MainLoop::run(const std::atomic<bool>& stop_flag) {
  std::unique_lock<std::mutex> g(m_);
  while (!stopped_ && !stop_flag.load()) {
    if (!cv_.wait_for(g, 100ms, [&] { return stopped_ || !jobs_.empty(); })) continue;
    if (stopped_) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    g.unlock();
    job();
    g.lock();
  }
}

void MainLoop::stop() {
  {
    std::lock_guard<std::mutex> g(m_);
    stopped_ = true;
  }
  cv_.notify_all();
}

// ---- the shell interface ----

std::optional<std::filesystem::path> HeadlessApp::app_data_dir() { return app::user_data_dir(); }
std::optional<std::filesystem::path> HeadlessApp::app_cache_dir() { return app::user_cache_dir(); }

void HeadlessApp::restart() {
  std::fflush(stdout);
  std::fflush(stderr);
  // The new image must not inherit the listening socket.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  std::vector<char*> args;
  for (auto& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);
  ::execv("/proc/self/exe", args.data());
  std::fprintf(stderr, "restart failed\n");
  std::_Exit(0);
}

// ---- the server ----

namespace {

struct Host {
  Options opts;
  EventHub hub;
  MainLoop loop;
  std::unique_ptr<HeadlessApp> app;
  std::shared_ptr<app::AppState> state;
  FreshState fresh;  // what POST /debug/reset puts back
  httplib::Server server;
  int port = 0;  // the loopback port listened on
  std::atomic<bool> stopping{false};

  // Every call enters on the main loop, as the window's calls do; the
  // dispatcher then keeps sync commands there and sends async ones to the
  // runtime.
  Result<app::Answer> invoke(const std::string& name, std::string args) {
    auto promise = std::make_shared<std::promise<Result<app::Answer>>>();
    auto answer = promise->get_future();
    loop.post([this, name, args = std::move(args), promise]() mutable {
      app::Reply reply = [promise](Result<app::Answer> r) { promise->set_value(std::move(r)); };
      if (name == "check_update" && opts.update_base) {
        runtime::spawn_worker([base = *opts.update_base, reply] { reply(app::Answer(Json(update::check_update(base)))); });
        return;
      }
      if (!app::dispatch_command_text(state, *app, name, std::move(args), reply))
        reply(Err("unknown command: " + name));
    });
    while (answer.wait_for(200ms) != std::future_status::ready)
      if (stopping.load()) return Err("the host is stopping");
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return Err("the host is stopping");
    }
  }

  void routes() {
    server.Post(R"(/invoke/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (auto why = foreign_request(req, port)) return send_error(res, "refused: " + *why, 403);
      // Parsed (and bounded) by the dispatcher on a worker, as the window's calls are.
      auto r = invoke(req.matches[1], req.body);
      if (!r) return send_error(res, r.error());
      if (auto* text = std::get_if<JsonText>(&*r)) {
        res.status = 200;
        res.set_content(std::move(text->text), "application/json");
        return;
      }
      send_json(res, 200, std::get<Json>(*r));
    });

    server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
      if (auto why = foreign_host(req, port)) return send_error(res, "refused: " + *why, 403);
      auto sub = hub.subscribe();
      res.set_header("Cache-Control", "no-cache");
      auto first = std::make_shared<bool>(true);
      res.set_chunked_content_provider(
          "text/event-stream",
          [sub, first](std::size_t, httplib::DataSink& sink) {
            if (*first) {  // lets the client see the stream open at once
              *first = false;
              return sink.write(": open\n\n", 8);
            }
            std::unique_lock<std::mutex> g(sub->m);
            sub->cv.wait_for(g, 1s, [&] { return sub->closed || !sub->records.empty(); });
            if (sub->closed) {
              g.unlock();
              sink.done();
              return true;
            }
            if (sub->records.empty()) {
              g.unlock();
              return sink.write(": ping\n\n", 8);
            }
            std::string rec = std::move(sub->records.front());
            sub->records.pop_front();
            g.unlock();
            return sink.write(rec.data(), rec.size());
          },
          [this, sub](bool) { hub.unsubscribe(sub); });
    });

    // Lets a test put an event on the stream without a subsystem to make one.
    // Held to its Host and Origin (a browser sends its Origin with every
    // POST of another origin); the page tests' helper sends no body type.
    server.Post(R"(/debug/emit/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (auto why = foreign_host(req, port)) return send_error(res, "refused: " + *why, 403);
      auto payload = req.body.empty() ? Result<Json>(Json(nullptr)) : base::parse_json(req.body);
      if (!payload) return send_error(res, "the request body is not JSON: " + payload.error());
      app->emit(req.matches[1], *payload);
      send_json(res, 200, nullptr);
    });

    // Empties the library between page tests (reset.h); refused like a
    // command to anything but the tests themselves.
    server.Post("/debug/reset", [this](const httplib::Request& req, httplib::Response& res) {
      if (auto why = foreign_request(req, port)) return send_error(res, "refused: " + *why, 403);
      auto promise = std::make_shared<std::promise<Status>>();
      auto done = promise->get_future();
      runtime::spawn_worker([this, promise] { promise->set_value(reset_library(state, *app, fresh)); });
      while (done.wait_for(200ms) != std::future_status::ready)
        if (stopping.load()) return send_error(res, "the host is stopping");
      if (auto r = done.get(); !r.ok()) return send_error(res, r.error());
      send_json(res, 200, nullptr);
    });

    // The path arrives percent-decoded.
    server.Get(R"(/asset/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (foreign_host(req, port)) {
        res.status = 403;
        return;
      }
      auto file = app::resolve_asset(*state, base::from_page_path(req.matches[1].str()));
      if (!file) {
        res.status = 404;
        return;
      }
      std::error_code ec;
      auto size = std::filesystem::file_size(*file, ec);
      auto in = std::make_shared<std::ifstream>(*file, std::ios::binary);
      if (ec || !*in) {
        res.status = 404;
        return;
      }
      // A file of a library folder is shown, never run: an SVG opened on its
      // own gets no script and no access to the host's origin, and no type
      // is guessed from the bytes.
      res.set_header("Content-Security-Policy", "sandbox");
      res.set_header("X-Content-Type-Options", "nosniff");
      if (!satisfiable(req.ranges, size)) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
      }
      res.set_content_provider(size, app::asset_content_type(*file),
                               [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 char buf[1 << 16];
                                 in->seekg(static_cast<std::streamoff>(offset));
                                 in->read(buf, static_cast<std::streamsize>(std::min(length, sizeof buf)));
                                 auto n = in->gcount();
                                 return n > 0 && sink.write(buf, static_cast<std::size_t>(n));
                               });
    });

    server.Post("/quit", [this](const httplib::Request& req, httplib::Response& res) {
      if (auto why = foreign_host(req, port)) return send_error(res, "refused: " + *why, 403);
      send_json(res, 200, nullptr);
      loop.stop();
    });

    add_front_end_routes(server, port, opts.ui_dir);
  }
};

}  // namespace

int run_host(int argc, char** argv) {
  runtime::configure_allocator();
  base::log_ring_init();
  base::log_install();
  app::locate_onnxruntime();

  auto opts = parse_options(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "kavo-test-host: %s\n", opts.error().c_str());
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = on_sigterm;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  auto host = std::make_unique<Host>();
  host->opts = *opts;
  host->app = std::make_unique<HeadlessApp>(host->hub, host->loop, std::vector<std::string>(argv, argv + argc),
                                             host->opts.gl_renderer);
  host->server.set_keep_alive_timeout(1);
  // A reply goes out as headers and body in two writes; with Nagle the body
  // waits for the client's delayed ACK of the headers, some 40 ms per call.
  host->server.set_tcp_nodelay(true);
  // A whole library's get_photos is tens of megabytes; a browser busy painting
  // may not read it for longer than the library's 5 s default.
  host->server.set_write_timeout(60, 0);
  host->server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // The library listens with a backlog of 5. A test's 40 calls at once
  // overflow it; a dropped handshake's request comes a second or more later,
  // past the 1 s the server waits for it, and the call gets no answer. The
  // socket is noted here and listened on again with the system's backlog.
  int listen_fd = -1;
  host->server.set_socket_options([&listen_fd](socket_t sock) {
    httplib::default_socket_options(sock);
    listen_fd = sock;
  });

  int port = host->opts.port;
  if (port == 0) {
    port = host->server.bind_to_any_port("127.0.0.1");
  } else if (!host->server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "kavo-test-host: cannot listen on 127.0.0.1:%d\n", host->opts.port);
    return 1;
  }
  if (::listen(listen_fd, SOMAXCONN) != 0) {
    std::fprintf(stderr, "kavo-test-host: cannot widen the listen backlog: %s\n", std::strerror(errno));
    return 1;
  }

  if (host->opts.models) ai::set_model_source(*host->opts.models);
  if (host->opts.watch_limit) {
    g_watches_left = *host->opts.watch_limit;
    ingest::RecursiveWatch::set_add_watch_for_test(add_watch_within_limit);
  }
  auto state = app::setup_app(*host->app);
  if (!state) {
    std::fprintf(stderr, "Failed to setup app: %s\n", state.error().c_str());
    return 1;
  }
  host->state = std::move(*state);
  auto fresh = read_fresh_state(*host->state);
  if (!fresh) {
    std::fprintf(stderr, "kavo-test-host: %s\n", fresh.error().c_str());
    return 1;
  }
  host->fresh = std::move(*fresh);
  host->port = port;
  host->routes();

  std::thread server_thread([&] { host->server.listen_after_bind(); });
  std::printf("listening on http://127.0.0.1:%d\n", port);
  std::fflush(stdout);

  host->loop.run(g_signalled);

  host->stopping = true;
  host->hub.close_all();
  host->server.stop();
  server_thread.join();
  std::fflush(stdout);
  std::fflush(stderr);
  // Runtime threads are detached and live for the process: leave without
  // running static destructors under them.
  std::_Exit(0);
}

}  // namespace kavo::host
