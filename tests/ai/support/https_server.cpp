/*
 * Serves canned answers over HTTPS on a loopback port, so download code can be tested against real
 * TLS. The constructor makes a throwaway certificate, binds a port and starts a listening thread.
 * Each GET is logged, then answered by the handler registered for its path, or with 404. Tests add
 * handlers and read the log while the server runs.
 */
#include "ai/support/https_server.h"
#include "support/wait.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kavo::test {
namespace fs = std::filesystem;

struct HttpsServer::Impl {
  fs::path dir;
  std::string cert, key;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  // Guards `handlers` and `log`, which the server's threads and the test both use.
  mutable std::mutex m;
  std::map<std::string, Handler> handlers;
  std::vector<std::string> log;
};

HttpsServer::HttpsServer() : impl_(std::make_unique<Impl>()) {
  char tmpl[] = "/tmp/kavo-https-XXXXXX";
  impl_->dir = ::mkdtemp(tmpl);
  impl_->cert = (impl_->dir / "cert.pem").string();
  impl_->key = (impl_->dir / "key.pem").string();
  // The certificate is self-signed and names the IP address, so a client that takes ca_file() as
  // its CA can verify the host it connects to.
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" + impl_->key + "' -out '" + impl_->cert +
      "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
  impl_->server = std::make_unique<httplib::SSLServer>(impl_->cert.c_str(), impl_->key.c_str());
  impl_->server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    // The handler is copied under the lock and called after its release, so it may call on() or
    // requests() itself without a deadlock.
    Handler h;
    {
      std::lock_guard<std::mutex> g(impl_->m);
      std::string entry = req.path;
      // A ranged request is logged with its header value, such as "/model bytes=100-", so tests
      // can tell a resumed download from a full one.
      if (req.has_header("Range")) entry += " " + req.get_header_value("Range");
      impl_->log.push_back(entry);
      auto it = impl_->handlers.find(req.path);
      if (it != impl_->handlers.end()) h = it->second;
    }
    if (h) {
      h(req, res);
    } else {
      res.status = 404;
    }
  });
  // Binding before the thread starts means the port is already known when origin() is called.
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  EXPECT_TRUE(test::wait_until([&] { return impl_->server->is_running(); }, "the HTTPS server to listen"));
}

HttpsServer::~HttpsServer() {
  // stop() makes the listening call return; joining first would wait forever.
  impl_->server->stop();
  impl_->thread.join();
  std::error_code ec;
  fs::remove_all(impl_->dir, ec);
}

std::string HttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
const std::string& HttpsServer::ca_file() const { return impl_->cert; }

void HttpsServer::on(const std::string& path, Handler h) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->handlers[path] = std::move(h);
}

std::vector<std::string> HttpsServer::requests() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->log;
}

void HttpsServer::clear_requests() {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->log.clear();
}

HttpsServer::Handler HttpsServer::file(std::string body) {
  return [body = std::move(body)](const httplib::Request&, httplib::Response& res) {
    // httplib answers a Range request with 206 and the asked part.
    res.set_content(body, "application/octet-stream");
  };
}

// Port 0 lets the system pick a free port, getsockname() reads which one, and closing the socket
// leaves an address that refuses connections.
std::string HttpsServer::refused_origin() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);  // nothing listens there now
  return "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

}  // namespace kavo::test
